// Due today, focus and streak, in a local zone nine hours ahead of UTC so that local and UTC dates
// differ for part of every day.
#include <gtest/gtest.h>

#include "gateway/src/heartbeat/accountability.hpp"
#include "gateway/tests/heartbeat/local_zone.hpp"

namespace qv::gateway {
namespace {

using namespace accountability;
using test::LocalZone;

// Checks three functions against one fixed moment, 21:00 on 10 March local time, which is 12:00
// UTC. Small builders make tasks that differ in one or two fields, and each test walks a table of
// named cases whose name is printed on a mismatch. The local date depends on the zone in force, so
// a LocalZone is set up before the function under test is called. The zone string follows the
// POSIX sign rule, which counts hours west of UTC, so -9 means nine hours ahead and the local day
// ends at 15:00 UTC.
constexpr const char* kTokyo = "JST-9";

// 2026-03-10 21:00 in the local zone.
Timestamp now_instant() {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *parse_rfc3339("2026-03-10T12:00:00Z");
}

// The id doubles as the title. The title is copied from t.id and not from the parameter, which has
// been moved from by then. Both times are plain text, so a case can also pass something that does
// not parse.
Task task(std::string id, std::optional<std::string> due_at, TaskStatus status = TaskStatus::Backlog) {
  Task t;
  t.id = std::move(id);
  t.title = t.id;
  t.status = status;
  t.due_at = std::move(due_at);
  return t;
}

// Takes the task by value and returns it, so calls can be nested inside a case table without
// naming a variable.
Task with_kind(Task t, std::string kind) {
  t.task_kind = std::move(kind);
  return t;
}

Task with_priority(Task t, std::optional<std::string> priority) {
  t.priority = std::move(priority);
  return t;
}

// A closed task without a due time. The completion time is stored as given, which lets the streak
// test pass a bare date that is left out of the counts.
Task completed_at(std::string id, std::string when) {
  Task t = task(std::move(id), std::nullopt, TaskStatus::Completed);
  t.completed_at = std::move(when);
  return t;
}

// Keeps the order of the input, so comparing the result checks the ranking as well as the
// selection.
std::vector<std::string> ids(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

TEST(Accountability, PriorityRank) {
  // Rank 0 comes first and 2 last; absent, blank and unknown words all get the middle rank 1.
  // Letter case and outer white space do not matter, including a no-break space, but the whole
  // word must match: "highest" is not "high", and "lo w" is not "low".
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 1}, {"", 1},         {"  ", 1},        {"high", 0},    {" High ", 0},
      {"URGENT", 0},     {"critical", 0}, {"low", 2},       {"\tLow\n", 2}, {"medium", 1},
      {"highest", 1},    {"lo w", 1},     {"\u00A0low", 2},
  };
  for (const auto& [priority, rank] : cases) {
    // The quotes make white space visible in a failure message and tell an empty priority from an
    // absent one.
    EXPECT_EQ(priority_rank(priority), rank) << (priority ? "\"" + *priority + "\"" : "absent");
  }
}

TEST(Accountability, DueTodayFollowsTheLocalCalendarDate) {
  // The zone is part of the case because the same due instant can be today in one zone and
  // tomorrow in another.
  struct Case {
    const char* name;
    const char* zone;
    Task task;
    bool due_today;
  };
  // 14:00 UTC is 23:00 local, still today, so this task counts only if the metadata is read when
  // the field is absent.
  Task from_metadata = task("meta", std::nullopt);
  from_metadata.metadata = Json{{"due_at", "2026-03-10T14:00:00Z"}};
  // Copied after the metadata is set, so it carries a good date there as well as a bad one in the
  // field. The expected false shows that a field that is present wins even when it cannot be
  // parsed.
  Task unreadable_field = from_metadata;
  unreadable_field.due_at = "tonight";
  // Due today means from now, inclusive, up to the next local midnight, exclusive: 12:00:00 to
  // 14:59:59 UTC in the nine-hour zone. 15:00 UTC is already 11 March there but still 10 March
  // under UTC0. An offset only changes how an instant is written: 23:30+09:00 is 14:30 UTC. Kinds
  // are matched with letter case, so "Reminder" is an ordinary task while "reminder" is left out.
  const Case cases[] = {
      {"due exactly now", kTokyo, task("a", "2026-03-10T12:00:00Z"), true},
      {"last second of the local day", kTokyo, task("a", "2026-03-10T14:59:59Z"), true},
      {"local midnight, same UTC date", kTokyo, task("a", "2026-03-10T15:00:00Z"), false},
      {"same instant in UTC is still today", "UTC0", task("a", "2026-03-10T15:00:00Z"), true},
      {"one second ago is overdue instead", kTokyo, task("a", "2026-03-10T11:59:59Z"), false},
      {"other offsets name the same instant", kTokyo, task("a", "2026-03-10T23:30:00+09:00"), true},
      {"queued", kTokyo, task("a", "2026-03-10T13:00:00Z", TaskStatus::Queued), true},
      {"in progress", kTokyo, task("a", "2026-03-10T13:00:00Z", TaskStatus::InProgress), true},
      {"completed", kTokyo, task("a", "2026-03-10T13:00:00Z", TaskStatus::Completed), false},
      {"failed", kTokyo, task("a", "2026-03-10T13:00:00Z", TaskStatus::Failed), false},
      {"cancelled", kTokyo, task("a", "2026-03-10T13:00:00Z", TaskStatus::Cancelled), false},
      {"reminder", kTokyo, with_kind(task("a", "2026-03-10T13:00:00Z"), "reminder"), false},
      {"note", kTokyo, with_kind(task("a", "2026-03-10T13:00:00Z"), "note"), false},
      {"beat", kTokyo, with_kind(task("a", "2026-03-10T13:00:00Z"), "agent-session-beat"), false},
      {"other kind", kTokyo, with_kind(task("a", "2026-03-10T13:00:00Z"), "Reminder"), true},
      {"no due time", kTokyo, task("a", std::nullopt), false},
      {"due time in metadata", kTokyo, from_metadata, true},
      {"unreadable due field hides metadata", kTokyo, unreadable_field, false},
  };
  for (const auto& c : cases) {
    // Set up inside the loop, before the call, because the cases do not share one zone.
    LocalZone zone(c.zone);
    EXPECT_EQ(task_due_today(c.task, now_instant()), c.due_today) << c.name;
  }
}

TEST(Accountability, FocusTakesOverdueFirstThenTodayByRank) {
  // One zone serves every case here. It matters for the task due at 15:30 UTC, which is 00:30
  // tomorrow in local time but would be today in UTC.
  LocalZone zone(kTokyo);
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    size_t limit;
    // Expected ids in the order they must be returned.
    std::vector<std::string> focus;
  };
  // In the second case "critical" and "high" share rank 0, so 13:00 goes before 14:00; the task
  // without a priority has rank 1, and "low" is cut by the limit although it is due soonest.
  // Priority never lifts a task due today above an overdue one. For equal instants the input order
  // b, a must survive, which an extra sort by id would reverse.
  const Case cases[] = {
      {"five overdue: the three earliest",
       {task("o3", "2026-03-10T09:00:00Z"), task("o1", "2026-03-08T09:00:00Z"),
        task("o5", "2026-03-10T11:00:00Z"), task("o2", "2026-03-09T09:00:00Z"),
        task("o4", "2026-03-10T10:00:00Z")},
       3,
       {"o1", "o2", "o3"}},
      {"due today by rank, ties by due instant",
       {with_priority(task("low", "2026-03-10T12:10:00Z"), "low"),
        with_priority(task("none", "2026-03-10T12:20:00Z"), std::nullopt),
        with_priority(task("high", "2026-03-10T14:00:00Z"), "High "),
        with_priority(task("critical", "2026-03-10T13:00:00Z"), "critical")},
       3,
       {"critical", "high", "none"}},
      {"overdue before today whatever the priority",
       {with_priority(task("today", "2026-03-10T13:00:00Z"), "urgent"),
        with_priority(task("late", "2026-03-10T11:00:00Z"), "low")},
       3,
       {"late", "today"}},
      {"equal due instants keep their order",
       {task("b", "2026-03-10T11:00:00Z"), task("a", "2026-03-10T11:00:00Z"),
        task("c", "2026-03-10T10:00:00Z")},
       3,
       {"c", "b", "a"}},
      {"closed, undated, tomorrow and bookkeeping tasks never",
       {task("done", "2026-03-10T11:00:00Z", TaskStatus::Completed), task("undated", std::nullopt),
        task("tomorrow", "2026-03-10T15:30:00Z"), with_kind(task("note", "2026-03-10T11:00:00Z"), "note"),
        with_kind(task("reminder", "2026-03-10T13:00:00Z"), "reminder")},
       3,
       {}},
      {"limit 0", {task("late", "2026-03-10T11:00:00Z")}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(select_focus(c.tasks, now_instant(), c.limit)), c.focus) << c.name;
  }
}

TEST(Accountability, StreakCountsLocalDays) {
  LocalZone zone(kTokyo);
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    // The four numbers are the streak in days, then completions today, in the last 7 days and in
    // the last 30.
    StreakSummary summary;
  };
  // Has a completion time but an open status. It is expected to count, so the time alone decides.
  Task open_but_completed = completed_at("x", "2026-03-10T10:00:00+09:00");
  open_but_completed.status = TaskStatus::Backlog;
  // Both windows include today: 7 days reach back to 4 March and 30 days to 9 February. In the
  // local date case 15:30 UTC is 00:30 on 10 March and 14:30 UTC is 23:30 on 9 March, which gives
  // a streak of 2; by UTC dates both would fall on 9 March. A day without completions ends the
  // streak, except that today may still be empty, and then counting starts from yesterday.
  const Case cases[] = {
      {"today, yesterday and three days ago",
       {completed_at("a", "2026-03-10T10:00:00+09:00"), completed_at("b", "2026-03-09T10:00:00+09:00"),
        completed_at("c", "2026-03-07T10:00:00+09:00")},
       {2, 1, 3, 3}},
      {"nothing today: counted from yesterday",
       {completed_at("b", "2026-03-09T10:00:00+09:00"), completed_at("c", "2026-03-08T23:59:00+09:00")},
       {2, 0, 2, 2}},
      {"nothing today nor yesterday", {completed_at("c", "2026-03-08T10:00:00+09:00")}, {0, 0, 1, 1}},
      {"nothing at all", {}, {0, 0, 0, 0}},
      {"local date, not UTC date: 00:30 local is today",
       {completed_at("a", "2026-03-09T15:30:00Z"), completed_at("b", "2026-03-09T14:30:00Z")},
       {2, 1, 2, 2}},
      {"window edges: 6 and 29 days ago count, 7 and 30 do not",
       {completed_at("d6", "2026-03-04T10:00:00+09:00"), completed_at("d7", "2026-03-03T10:00:00+09:00"),
        completed_at("d29", "2026-02-09T10:00:00+09:00"), completed_at("d30", "2026-02-08T10:00:00+09:00")},
       {0, 0, 1, 3}},
      {"a later date counts nowhere but does not break the streak",
       {completed_at("a", "2026-03-10T10:00:00+09:00"), completed_at("f", "2026-03-11T10:00:00+09:00")},
       {1, 1, 1, 1}},
      {"several the same day count each, the day once",
       {completed_at("a", "2026-03-10T01:00:00+09:00"), completed_at("b", "2026-03-10T20:00:00+09:00"),
        completed_at("c", "2026-03-09T20:00:00+09:00")},
       {2, 2, 3, 3}},
      {"bookkeeping kinds and unreadable times are left out",
       {with_kind(completed_at("n", "2026-03-10T10:00:00+09:00"), "note"),
        with_kind(completed_at("r", "2026-03-10T10:00:00+09:00"), "reminder"),
        with_kind(completed_at("s", "2026-03-10T10:00:00+09:00"), "agent-session-beat"),
        completed_at("bad", "2026-03-10")},
       {0, 0, 0, 0}},
      {"status is not looked at", {open_but_completed}, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // Comparing the JSON text checks all four numbers at once and prints both sides readably on a
    // mismatch.
    EXPECT_EQ(json::to_json(compute_streak(c.tasks, now_instant())), json::to_json(c.summary)) << c.name;
  }
}

TEST(Accountability, StreakJsonKeys) {
  // Four different values, so two swapped fields would show. The exact text also fixes the order
  // of the keys.
  EXPECT_EQ(json::to_json(StreakSummary{4, 1, 5, 9}),
            R"({"currentStreakDays":4,"completedToday":1,"completedLast7":5,"completedLast30":9})");
}

}  // namespace
}  // namespace qv::gateway
