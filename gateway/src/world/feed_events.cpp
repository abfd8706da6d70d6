/*
 * Turns a task, mission, approval, scheduled run or free text into one operator feed event and
 * hands it to the appender. Each push function starts from `new_event`, adds the links of its
 * origin and returns the append's awaitable without being a coroutine itself. The event is thus
 * complete when the call returns, while the append starts when the awaitable is awaited; one
 * dropped unawaited appends nothing. The world, the services and the clock are passed on by
 * reference and must outlive the append.
 */
#include "gateway/src/world/feed_events.hpp"

#include <utility>

#include "common/ids.hpp"
#include "gateway/src/world/feed_appender.hpp"

namespace qv::gateway {
namespace {

// The builders are plain functions that build the event at once and hand back the append: the
// borrowed record is read before anything is awaited.
OperatorFeedEvent new_event(OperatorFeedKind kind, std::string title, std::optional<std::string> detail,
                            const Clock& clock) {
  // The link fields are left for the caller to fill. The timestamp is the time of this call, not
  // that of a later await.
  OperatorFeedEvent e;
  e.id = new_uuid();
  e.timestamp = now_rfc3339(clock);
  e.kind = kind;
  e.title = std::move(title);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

OperatorFeedEvent task_feed_event(OperatorFeedKind kind, const Task& task, std::optional<std::string> detail,
                                  const Clock& clock) {
  OperatorFeedEvent e = new_event(kind, task.title, std::move(detail), clock);
  e.taskId = task.id;
  e.missionId = task.mission_id;
  e.entityId = task.entity_id;
  return e;
}

boost::asio::awaitable<void> push_operator_feed(ControlState& world, const WorldServices& services,
                                                OperatorFeedKind kind, const Task& task,
                                                std::optional<std::string> detail, const Clock& clock) {
  // The event moves into the append by value, so `task` may change or go away once this returns.
  return append_operator_feed_event(world, services, task_feed_event(kind, task, std::move(detail), clock),
                                    clock);
}

boost::asio::awaitable<void> push_operator_feed_surface(ControlState& world, const WorldServices& services,
                                                        OperatorFeedKind kind, std::string title,
                                                        std::optional<std::string> detail,
                                                        std::optional<std::string> entity_id,
                                                        std::optional<std::string> connection_id,
                                                        const Clock& clock) {
  // The ids are passed on unchecked; an event with an unknown entity id is still appended.
  OperatorFeedEvent e = new_event(kind, std::move(title), std::move(detail), clock);
  e.entityId = std::move(entity_id);
  e.connectionId = std::move(connection_id);
  return append_operator_feed_event(world, services, std::move(e), clock);
}

boost::asio::awaitable<void> push_mission_feed(ControlState& world, const WorldServices& services,
                                               OperatorFeedKind kind, const Mission& mission,
                                               std::optional<std::string> detail, const Clock& clock) {
  OperatorFeedEvent e = new_event(kind, mission.title, std::move(detail), clock);
  e.missionId = mission.id;
  e.entityId = mission.entity_id;
  return append_operator_feed_event(world, services, std::move(e), clock);
}

boost::asio::awaitable<void> push_approval_feed(ControlState& world, const WorldServices& services,
                                                OperatorFeedKind kind, const ApprovalRequest& approval,
                                                std::optional<std::string> detail, const Clock& clock) {
  // With action `deploy` and id `a1` the title reads "Approval: deploy (a1)". The id is also kept
  // in its own field, so readers need not parse the title.
  OperatorFeedEvent e =
      new_event(kind, "Approval: " + approval.action + " (" + approval.id + ")", std::move(detail), clock);
  e.taskId = approval.taskId;
  e.entityId = approval.entityId;
  e.connectionId = approval.connectionId;
  e.approvalId = approval.id;
  return append_operator_feed_event(world, services, std::move(e), clock);
}

// Here `detail` comes last, whereas `push_operator_feed_surface` takes it before the two ids. All
// three have the same type, so arguments in the wrong order still compile.
boost::asio::awaitable<void> push_scheduled_fire_feed(ControlState& world, const WorldServices& services,
                                                      std::string title, std::optional<std::string> entity_id,
                                                      std::optional<std::string> connection_id,
                                                      std::optional<std::string> detail, const Clock& clock) {
  OperatorFeedEvent e =
      new_event(OperatorFeedKind::ScheduledTaskFired, std::move(title), std::move(detail), clock);
  e.entityId = std::move(entity_id);
  e.connectionId = std::move(connection_id);
  return append_operator_feed_event(world, services, std::move(e), clock);
}

}  // namespace qv::gateway
