/*
 * Sorts tasks by their due instant and counts finished work by the host's local calendar date. Day
 * comparisons go through `local_day`, which turns an instant into a day number, so "today" is
 * equality and "days ago" is a subtraction. `compute_streak` only gathers completion instants and
 * leaves the counting to `streak_of_completions`. No state is kept between calls, and the caller
 * passes `now`.
 */
#include "gateway/src/heartbeat/accountability.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::accountability {
namespace {

// A task with its due instant read once; sorts put an undated task before a dated one.
struct Dated {
  // Borrowed from the vector given to `select_focus`, so it is good only while that vector is
  // unchanged.
  const Task* task;
  std::optional<Timestamp> due;
};

// Equal or both undated gives false both ways, the strict ordering `std::stable_sort` requires.
bool due_before(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
  if (!a) return b.has_value();
  return b && *a < *b;
}

}  // namespace

bool is_commitment(const Task& task) {
  if (!task.task_kind) return true;
  const auto& kind = *task.task_kind;
  return kind != "agent-session-beat" && kind != "reminder" && kind != "note";
}

uint8_t priority_rank(const std::optional<std::string>& priority) {
  if (!priority) return 1;
  const std::string p = ascii_lower(qv::trim_unicode(*priority));
  if (p == "high" || p == "urgent" || p == "critical") return 0;
  if (p == "low") return 2;
  return 1;
}

int64_t local_day(Timestamp t) {
  using namespace std::chrono;
  // `floor` rounds down before 1970 too, where a plain cast would round toward zero.
  const time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm local {};
  // Without a local time the UTC day number stands in.
  if (!::localtime_r(&secs, &local)) return floor<days>(t).time_since_epoch().count();
  const year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                            day{static_cast<unsigned>(local.tm_mday)}};
  // The local date is counted as if it were UTC, so neighbouring dates differ by exactly 1 even
  // when a clock change makes a day 23 or 25 hours long.
  return sys_days{date}.time_since_epoch().count();
}

bool task_due_today(const Task& task, Timestamp now) {
  if (!is_commitment(task) || !is_open(task.status)) return false;
  const auto due = task_due_at(task);
  if (!due || *due < now) return false;
  return local_day(*due) == local_day(now);
}

std::vector<Task> select_focus(const std::vector<Task>& tasks, Timestamp now, std::size_t limit) {
  std::vector<Dated> overdue;
  std::vector<Dated> today;
  for (const auto& task : tasks) {
    if (task_is_overdue(task, now)) {
      overdue.push_back({&task, task_due_at(task)});
    } else if (task_due_today(task, now)) {
      today.push_back({&task, task_due_at(task)});
    }
  }
  std::stable_sort(overdue.begin(), overdue.end(),
                   [](const Dated& a, const Dated& b) { return due_before(a.due, b.due); });
  std::stable_sort(today.begin(), today.end(), [](const Dated& a, const Dated& b) {
    const auto ra = priority_rank(a.task->priority);
    const auto rb = priority_rank(b.task->priority);
    if (ra != rb) return ra < rb;
    return due_before(a.due, b.due);
  });
  std::vector<Task> focus;
  for (const auto* list : {&overdue, &today}) {
    for (const auto& d : *list) {
      // The limit spans both lists: with 3 overdue, 4 due today and a limit of 5, all 3 overdue
      // and the first 2 of today are returned. A limit of 0 gives none.
      if (focus.size() >= limit) return focus;
      focus.push_back(*d.task);
    }
  }
  return focus;
}

StreakSummary compute_streak(const std::vector<Task>& tasks, Timestamp now) {
  std::vector<Timestamp> completions;
  for (const auto& task : tasks) {
    if (!is_commitment(task) || !task.completed_at) continue;
    // A completion text that does not parse is skipped, not treated as an error.
    if (const auto completed = parse_rfc3339(*task.completed_at)) completions.push_back(*completed);
  }
  return streak_of_completions(completions, now);
}

StreakSummary streak_of_completions(const std::vector<Timestamp>& completions, Timestamp now) {
  const int64_t today = local_day(now);
  std::set<int64_t> active_days;
  StreakSummary s;
  for (const auto completed : completions) {
    const int64_t day = local_day(completed);
    active_days.insert(day);
    // Negative for a day after today, hence the `ago >= 0` tests below.
    const int64_t ago = today - day;
    if (ago == 0) ++s.completed_today;
    if (ago >= 0 && ago <= 6) ++s.completed_last7;
    if (ago >= 0 && ago <= 29) ++s.completed_last30;
  }
  // With today 100 and completions on days 100, 99, 99 and 97, the walk stops at 98: streak 2,
  // though four count in the last 7. Without the one on 100 it starts at 99 and gives 1.
  for (int64_t day = active_days.contains(today) ? today : today - 1; active_days.contains(day); --day) {
    ++s.current_streak_days;
  }
  return s;
}

}  // namespace qv::gateway::accountability

template <>
struct qv::json::RecordFields<qv::gateway::accountability::StreakSummary> {
  using T = qv::gateway::accountability::StreakSummary;
  static constexpr std::string_view name = "StreakSummary";
  static constexpr auto fields = std::make_tuple(
      required("currentStreakDays", &T::current_streak_days), required("completedToday", &T::completed_today),
      required("completedLast7", &T::completed_last7), required("completedLast30", &T::completed_last30));
};

QV_JSON_RECORD_CODEC(qv::gateway::accountability::StreakSummary)
