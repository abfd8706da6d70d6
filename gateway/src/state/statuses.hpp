#pragma once
// Where tasks and missions stand. Positions are part of the contract: loops test the groups below
// by position, so values are never reordered.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/text.hpp"

namespace qv::gateway {

enum class TaskStatus : uint8_t { Backlog, Queued, InProgress, Failed, Completed, Cancelled };
enum class TaskOutcome : uint8_t {
  Completed,
  NeedsReview,
  BlockedByPolicy,
  NeedsHumanApproval,
  NeedsStrongerModel,
  RetryableFailure,
  Failed,
};
enum class MissionStatus : uint8_t { Planned, Active, Blocked, UserInputNeeded, Completed, Cancelled };

// Backlog, queued and in-progress tasks are open; failed, completed and cancelled ones are finished.
constexpr bool is_open(TaskStatus s) {
  return static_cast<uint8_t>(s) <= 2;
}
constexpr bool is_finished(TaskStatus s) {
  return !is_open(s);
}
// Only backlog and queued tasks may be started.
constexpr bool is_not_started(TaskStatus s) {
  return static_cast<uint8_t>(s) <= 1;
}
// Completed and cancelled tasks refuse a cancel; a failed one can still be cancelled.
constexpr bool refuses_cancel(TaskStatus s) {
  return (static_cast<uint8_t>(s) | 1) == 5;
}
constexpr bool refuses_cancel(MissionStatus s) {
  return (static_cast<uint8_t>(s) | 1) == 5;
}
// Blocked and user-input-needed missions both wait on the user.
constexpr bool is_waiting_on_user(MissionStatus s) {
  return (static_cast<uint8_t>(s) | 1) == 3;
}
// Outcomes that count as a problem for a mission's loop: needs_review, needs_stronger_model,
// retryable_failure and failed.
constexpr bool is_problem(TaskOutcome o) {
  return ((0x72u >> static_cast<uint8_t>(o)) & 1u) != 0;
}

// The enumerator name in lower case ("inprogress", "userinputneeded", "needshumanapproval"), the form
// a few compatibility views and filters use.
template <class E>
std::string lower_enumerator_name(E e) {
  return ascii_lower(json::enumerator_name(e));
}

}  // namespace qv::gateway

template <>
struct qv::json::EnumWire<qv::gateway::TaskStatus> {
  static constexpr std::string_view type_name = "TaskStatus";
  static constexpr std::array<std::string_view, 6> wire = {"backlog", "queued",    "in-progress",
                                                           "failed",  "completed", "cancelled"};
  static constexpr std::array<std::string_view, 6> names = {"Backlog", "Queued",    "InProgress",
                                                            "Failed",  "Completed", "Cancelled"};
};

template <>
struct qv::json::EnumWire<qv::gateway::TaskOutcome> {
  static constexpr std::string_view type_name = "TaskOutcome";
  static constexpr std::array<std::string_view, 7> wire = {"completed",
                                                           "needs_review",
                                                           "blocked_by_policy",
                                                           "needs_human_approval",
                                                           "needs_stronger_model",
                                                           "retryable_failure",
                                                           "failed"};
  static constexpr std::array<std::string_view, 7> names = {
      "Completed",          "NeedsReview",      "BlockedByPolicy", "NeedsHumanApproval",
      "NeedsStrongerModel", "RetryableFailure", "Failed"};
};

template <>
struct qv::json::EnumWire<qv::gateway::MissionStatus> {
  static constexpr std::string_view type_name = "MissionStatus";
  static constexpr std::array<std::string_view, 6> wire = {"planned",           "active",    "blocked",
                                                           "user-input-needed", "completed", "cancelled"};
  static constexpr std::array<std::string_view, 6> names = {"Planned",         "Active",    "Blocked",
                                                            "UserInputNeeded", "Completed", "Cancelled"};
};
