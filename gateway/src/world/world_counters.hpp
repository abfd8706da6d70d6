#pragma once
// Small additions to the world: approval requests (also written through to their table,
// approval_queue.hpp), and mission metrics and entity connection events, which live only in memory
// (and the snapshot). Each change is exact under concurrent callers.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/approval.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_connection_event.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// The metric that holds seconds rather than a count.
inline constexpr std::string_view kTimeToFirstCompletedMission = "time_to_first_completed_mission_seconds";

// Appends the request to the approvals (duplicates are kept) and trims them to the retention limit
// of each workspace (trim_approvals, approval_queue.hpp), releases that lock, writes the request's
// row (and deletes the trimmed ones' rows), then announces it in the feed as
// "approval_request_created" with the request's detail. The request is listed whatever the answer;
// an error means its row could not be written (logged; the next write of the request repairs it).
boost::asio::awaitable<Status> enqueue_approval_request(ControlState& world, const WorldServices& services,
                                                      ApprovalRequest request,
                                                      const Clock& clock = *system_clock());

// Adds one to the metric `name` (case-sensitive; created at 0 first). A count at 2^64-1 stays there.
void increment_mission_metric(ControlState& world, std::string_view name);

// Counts "outcome.<o>", then "outcome.<o>.branch.<b>" when a branch is given (empty included), then
// "outcome.<o>.task_kind.<k>" when a task kind is given; parts inserted unchanged. Each is its own
// `increment_mission_metric`, so a reader may see the first before the others.
void increment_recommendation_metric(ControlState& world, std::string_view outcome,
                                     const std::optional<std::string>& branch,
                                     const std::optional<std::string>& task_kind);

// Records once, under kTimeToFirstCompletedMission, the whole seconds (cut toward zero) from the
// mission's `created_at` (RFC 3339, any offset) to `now`; an unreadable `created_at` or a negative
// span gives 0. Later calls change nothing.
void record_time_to_first_completed_mission(ControlState& world, const Mission& mission, Timestamp now);

// Appends the event unchanged at the end of the connection events.
void append_entity_connection_event(ControlState& world, EntityConnectionEvent event);

}  // namespace qv::gateway
