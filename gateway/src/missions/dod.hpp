#pragma once
// How far a mission is from done, from its tasks: one verdict, one sentence for the user and the
// counts behind it. Served by the mission's definition-of-done endpoint and read by its report.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {

enum class DodStatus : uint8_t { NotStarted, InProgress, Blocked, NeedsReview, Met };

struct DodAssessment {
  DodStatus status = DodStatus::NotStarted;
  std::string reason;
  uint64_t total_tasks = 0;
  uint64_t completed = 0;
  uint64_t open = 0;  // backlog, queued or in progress
  uint64_t failed = 0;
  uint64_t needs_review = 0;      // completed with the outcome needs_review
  uint64_t pending_approval = 0;  // open and requiring a person's approval

  bool operator==(const DodAssessment&) const = default;
};

// The verdict over `tasks` (the mission's own; their order does not matter). Of the mission only
// its status is read: blocked and user-input-needed flag it. Cancelled tasks count only in the total.
DodAssessment assess_dod(const Mission& mission, const std::vector<Task>& tasks);

}  // namespace qv::gateway

template <>
struct qv::json::EnumWire<qv::gateway::DodStatus> {
  static constexpr std::string_view type_name = "DodStatus";
  static constexpr std::array<std::string_view, 5> wire = {"not_started", "in_progress", "blocked",
                                                           "needs_review", "met"};
  static constexpr std::array<std::string_view, 5> names = {"NotStarted", "InProgress", "Blocked",
                                                            "NeedsReview", "Met"};
};

QV_JSON_CODEC(qv::gateway::DodAssessment);
