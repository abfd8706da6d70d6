/*
 * Sorts feed kinds into those that notify and those that stay silent, lists the kinds, splits a
 * detail text into pairs and defines the event's JSON form.
 */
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
    // A newly added kind lands here and stays silent until it is listed above.
    default:
      return false;
  }
}

std::array<OperatorFeedKind, kOperatorFeedKindCount> all_operator_feed_kinds() {
  std::array<OperatorFeedKind, kOperatorFeedKindCount> out{};
  // The cast relies on enumerators numbered from 0 without gaps, the last being 33. A new kind
  // must also raise kOperatorFeedKindCount and extend both EnumWire tables in the same order.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<OperatorFeedKind>(i);
  return out;
}

std::map<std::string, std::string> parse_detail_kv(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f')) {
      ++i;
    }
    size_t end = i;
    while (end < text.size() && !(text[end] == ' ' || text[end] == '\t' || text[end] == '\n' ||
                                  text[end] == '\r' || text[end] == '\v' || text[end] == '\f')) {
      ++end;
    }
    const std::string_view token = text.substr(i, end - i);
    // Advancing before the checks matters: `continue` would otherwise meet the same token forever.
    i = end;
    const size_t eq = token.find('=');
    // Trailing white space leaves an empty token, which has no "=" and is skipped too. From "task=
    // =x done a=1" only a=1 remains.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == token.size()) continue;
    // The split is at the first "=", so "q=a=b" stores "a=b" under "q".
    out[std::string(token.substr(0, eq))] = std::string(token.substr(eq + 1));
  }
  return out;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::OperatorFeedEvent> {
  using T = qv::gateway::OperatorFeedEvent;
  static constexpr std::string_view name = "OperatorFeedEvent";
  // An event without entityId is still valid; feed_visible_in_workspace then shows it only in
  // "default".
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("timestamp", &T::timestamp), required("kind", &T::kind),
      optional("taskId", &T::taskId), optional("missionId", &T::missionId),
      optional("entityId", &T::entityId), optional("connectionId", &T::connectionId),
      required("title", &T::title), optional("detail", &T::detail), optional("approvalId", &T::approvalId));
};

QV_JSON_RECORD_CODEC(qv::gateway::OperatorFeedEvent)
