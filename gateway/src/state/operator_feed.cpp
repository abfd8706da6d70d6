#include "gateway/src/state/operator_feed.hpp"

namespace qv::gateway {

bool kind_notifies(OperatorFeedKind kind) {
  switch (kind) {
    case OperatorFeedKind::TaskBlocked:
    case OperatorFeedKind::TaskStuck:
    case OperatorFeedKind::ApprovalNeeded:
    case OperatorFeedKind::MissionCompleted:
    case OperatorFeedKind::MissionStalled:
    case OperatorFeedKind::MissionUserInputNeeded:
    case OperatorFeedKind::ApprovalRequestCreated:
    case OperatorFeedKind::ScheduledTaskFired:
    case OperatorFeedKind::HeartbeatResult:
    case OperatorFeedKind::AgentRunCompleted:
    case OperatorFeedKind::AgentRunFailed:
    case OperatorFeedKind::TaskOverdue:
    case OperatorFeedKind::DailyDigest:
    case OperatorFeedKind::EntityWorkspaceNeeded:
      return true;
    default:
      return false;
  }
}

std::array<OperatorFeedKind, kOperatorFeedKindCount> all_operator_feed_kinds() {
  std::array<OperatorFeedKind, kOperatorFeedKindCount> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<OperatorFeedKind>(i);
  return out;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::OperatorFeedEvent> {
  using T = qv::gateway::OperatorFeedEvent;
  static constexpr std::string_view name = "OperatorFeedEvent";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("timestamp", &T::timestamp), required("kind", &T::kind),
      optional("taskId", &T::taskId), optional("missionId", &T::missionId), optional("entityId", &T::entityId),
      optional("connectionId", &T::connectionId), required("title", &T::title), optional("detail", &T::detail),
      optional("approvalId", &T::approvalId));
};

QV_JSON_RECORD_CODEC(qv::gateway::OperatorFeedEvent)
