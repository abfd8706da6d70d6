#pragma once
// One entry of the user-facing activity feed, and its kind. JSON and stored rows use a kind's wire
// string; plain-text renderings (mirror notes, log lines) use its enumerator name.
//
// `timestamp` stays text everywhere and the feed is put in time order by comparing it byte by byte,
// so events must be stamped with `format_rfc3339` (common/time.hpp) and nothing else.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"

namespace qv::gateway {

// Positions are part of the contract (rows and filters use the wire strings, never the number).
enum class OperatorFeedKind : uint8_t {
  TaskCreated,
  TaskCompleted,
  TaskBlocked,
  TaskRetryScheduled,
  TaskStuck,
  TaskCancelled,
  MissionCancelled,
  MissionReportReady,
  VerificationNeedsReview,
  ApprovalNeeded,
  MissionCreated,
  MissionCompleted,
  GoalLoopDecision,
  MissionIterationAdvanced,
  MissionStalled,
  MissionMissingNextTask,
  MissionReviewDue,
  MissionFollowupSuppressed,
  MissionRecommendationAccepted,
  MissionRecommendationDismissed,
  MissionSnoozed,
  MissionUserInputNeeded,
  EntitySourceImported,
  ApprovalRequestCreated,
  ApprovalRequestResolved,
  ConnectionVerified,
  ConnectionCheckFailed,
  ScheduledTaskFired,
  HeartbeatResult,
  AgentRunCompleted,
  AgentRunFailed,
  TaskOverdue,
  DailyDigest,
  EntityWorkspaceNeeded,
};

inline constexpr size_t kOperatorFeedKindCount = 34;

// True for the fixed set of 14 kinds that are signalled to the notification dispatcher; no setting
// changes it.
bool kind_notifies(OperatorFeedKind kind);

// Every kind in declaration order.
std::array<OperatorFeedKind, kOperatorFeedKindCount> all_operator_feed_kinds();

struct OperatorFeedEvent {
  std::string id;
  std::string timestamp;
  OperatorFeedKind kind = OperatorFeedKind::TaskCreated;
  std::optional<std::string> taskId;
  std::optional<std::string> missionId;
  std::optional<std::string> entityId;
  std::optional<std::string> connectionId;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> approvalId;

  bool operator==(const OperatorFeedEvent&) const = default;
};

// The "key=value" pairs of a feed detail, separated by white space or line breaks; a token without
// "=", or with an empty key or value, is skipped, and a later key replaces an earlier one.
std::map<std::string, std::string> parse_detail_kv(std::string_view detail);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::OperatorFeedEvent);

template <>
struct qv::json::EnumWire<qv::gateway::OperatorFeedKind> {
  static constexpr std::string_view type_name = "OperatorFeedKind";
  static constexpr std::array<std::string_view, 34> wire = {
      "task_created",
      "task_completed",
      "task_blocked",
      "task_retry_scheduled",
      "task_stuck",
      "task_cancelled",
      "mission_cancelled",
      "mission_report_ready",
      "verification_needs_review",
      "approval_needed",
      "mission_created",
      "mission_completed",
      "goal_loop_decision",
      "mission_iteration_advanced",
      "mission_stalled",
      "mission_missing_next_task",
      "mission_review_due",
      "mission_followup_suppressed",
      "mission_recommendation_accepted",
      "mission_recommendation_dismissed",
      "mission_snoozed",
      "mission_user_input_needed",
      "entity_source_imported",
      "approval_request_created",
      "approval_request_resolved",
      "connection_verified",
      "connection_check_failed",
      "scheduled_task_fired",
      "heartbeat_result",
      "agent_run_completed",
      "agent_run_failed",
      "task_overdue",
      "daily_digest",
      "entity_workspace_needed",
  };
  static constexpr std::array<std::string_view, 34> names = {
      "TaskCreated",
      "TaskCompleted",
      "TaskBlocked",
      "TaskRetryScheduled",
      "TaskStuck",
      "TaskCancelled",
      "MissionCancelled",
      "MissionReportReady",
      "VerificationNeedsReview",
      "ApprovalNeeded",
      "MissionCreated",
      "MissionCompleted",
      "GoalLoopDecision",
      "MissionIterationAdvanced",
      "MissionStalled",
      "MissionMissingNextTask",
      "MissionReviewDue",
      "MissionFollowupSuppressed",
      "MissionRecommendationAccepted",
      "MissionRecommendationDismissed",
      "MissionSnoozed",
      "MissionUserInputNeeded",
      "EntitySourceImported",
      "ApprovalRequestCreated",
      "ApprovalRequestResolved",
      "ConnectionVerified",
      "ConnectionCheckFailed",
      "ScheduledTaskFired",
      "HeartbeatResult",
      "AgentRunCompleted",
      "AgentRunFailed",
      "TaskOverdue",
      "DailyDigest",
      "EntityWorkspaceNeeded",
  };
};
