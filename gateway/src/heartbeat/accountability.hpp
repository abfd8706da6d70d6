#pragma once
// Holding the user to their own dates: which tasks are due today, which deserve the day's focus, and
// how many days in a row something got done. Calendar days are the host's local dates (the time zone
// of the process, as localtime_r reads it), because "today" is the user's day, not UTC's.
//
// Beats, reminders and notes (task kinds "agent-session-beat", "reminder", "note") are bookkeeping,
// not commitments: none of these functions ever counts them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::accountability {

struct StreakSummary {
  // Consecutive local days with a completion, ending today, or yesterday while today has none yet.
  uint32_t current_streak_days = 0;
  uint32_t completed_today = 0;
  uint32_t completed_last7 = 0;   // completed 0 to 6 local days ago
  uint32_t completed_last30 = 0;  // completed 0 to 29 local days ago

  bool operator==(const StreakSummary&) const = default;
};

// False for beats, reminders and notes; true for every other kind and for a task without one.
bool is_commitment(const Task& task);

// 0 for "high", "urgent" and "critical"; 2 for "low"; 1 for anything else, a blank or an absent
// priority. Surrounding white space and ASCII letter case are ignored.
uint8_t priority_rank(const std::optional<std::string>& priority);

// An open commitment whose due instant (`task_due_at`) is not before `now` and falls on the same
// local date as `now`. Disjoint from `task_is_overdue`.
bool task_due_today(const Task& task, Timestamp now);

// Copies of at most `limit` tasks: the overdue ones (earliest due first), then those due today by
// priority rank, ties by due instant. Both orders are stable.
std::vector<Task> select_focus(const std::vector<Task>& tasks, Timestamp now, std::size_t limit);

// Completions of commitments (a `completed_at` that reads as RFC 3339; status is not looked at)
// counted by local date relative to `now`'s. A completion dated after today counts in no figure.
StreakSummary compute_streak(const std::vector<Task>& tasks, Timestamp now);
// The same from the completion instants alone (of commitments, as `compute_streak` picks them).
StreakSummary streak_of_completions(const std::vector<Timestamp>& completions, Timestamp now);

// The host's local calendar date of `t`, as days since 1970-01-01.
int64_t local_day(Timestamp t);

}  // namespace qv::gateway::accountability

QV_JSON_CODEC(qv::gateway::accountability::StreakSummary);
