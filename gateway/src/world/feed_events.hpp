#pragma once
// Short ways to announce something in the operator feed. Each builds one complete event (a fresh
// UUID, the clock's current time in UTC, the links its origin carries) and awaits
// `append_operator_feed_event` with it; none reports anything to its caller.
//
// Links per builder: a task event carries the task, its mission and its entity (never a connection);
// a surface event an entity and a connection, as given; a mission event the mission and its entity;
// an approval event the approval, its entity and, when the request names them, its task and
// connection; a scheduled-fire event an entity and a connection, as given. Texts are taken as they
// are: nothing is trimmed, shortened or checked. Record arguments are read before the first
// suspension and not kept.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/approval.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/state/task.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// The event `push_operator_feed` appends, for a caller that appends it together with others.
OperatorFeedEvent task_feed_event(OperatorFeedKind kind, const Task& task, std::optional<std::string> detail,
                                  const Clock& clock = *system_clock());

// Title: the task's title.
boost::asio::awaitable<void> push_operator_feed(ControlState& world, const WorldServices& services,
                                                OperatorFeedKind kind, const Task& task,
                                                std::optional<std::string> detail,
                                                const Clock& clock = *system_clock());

// About no task or mission: an entity and optionally one of its connections.
boost::asio::awaitable<void> push_operator_feed_surface(ControlState& world, const WorldServices& services,
                                                        OperatorFeedKind kind, std::string title,
                                                        std::optional<std::string> detail,
                                                        std::optional<std::string> entity_id,
                                                        std::optional<std::string> connection_id,
                                                        const Clock& clock = *system_clock());

// Title: the mission's title.
boost::asio::awaitable<void> push_mission_feed(ControlState& world, const WorldServices& services,
                                               OperatorFeedKind kind, const Mission& mission,
                                               std::optional<std::string> detail,
                                               const Clock& clock = *system_clock());

// Title: "Approval: <action> (<id>)".
boost::asio::awaitable<void> push_approval_feed(ControlState& world, const WorldServices& services,
                                                OperatorFeedKind kind, const ApprovalRequest& approval,
                                                std::optional<std::string> detail,
                                                const Clock& clock = *system_clock());

// Always of kind "scheduled_task_fired".
boost::asio::awaitable<void> push_scheduled_fire_feed(ControlState& world, const WorldServices& services,
                                                      std::string title, std::optional<std::string> entity_id,
                                                      std::optional<std::string> connection_id,
                                                      std::optional<std::string> detail,
                                                      const Clock& clock = *system_clock());

}  // namespace qv::gateway
