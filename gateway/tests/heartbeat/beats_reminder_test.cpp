// The reminder ticker: which tasks are due reminders, and a tick that completes them, writes their
// rows to a real SQLite file before announcing them, and never fires one twice.

#include <map>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/heartbeat/reminder_ticker.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;

// Checks the due rule on single tasks first, then whole ticks of a ReminderTicker, with the time
// fixed in both so that no result depends on the real clock. The second test calls run_one_tick
// itself and compares what a tick leaves in three places: its returned count, the rows of the task
// store and the operator feed of the world. The schema has to exist and the world has to be filled
// before the first tick.
Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  return parse_rfc3339(text).value();
}

// The defaults give a queued reminder, so a case spells out only what it varies. The id is part of
// the title, which lets the feed checks tell the reminders apart.
Task reminder(std::string id, Json metadata, TaskStatus status = TaskStatus::Queued,
              std::string kind = "reminder") {
  Task t;
  t.id = std::move(id);
  t.title = "Call the bank " + t.id;
  t.task_kind = std::move(kind);
  t.status = status;
  t.metadata = std::move(metadata);
  t.entity_id = "e1";
  t.created_at = "2026-01-01T00:00:00+00:00";
  return t;
}

TEST(BeatsReminders, WhichTasksAreDue) {
  // The limit is inclusive: 09:00 at +02:00 is 07:00Z, exactly now, and is due, while 07:00:01Z is
  // not.
  const Timestamp now = at("2026-01-01T07:00:00Z");
  struct Case {
    const char* name;
    Task task;
    bool due;
  };
  // Metadata that gives no usable time makes a task not due instead of raising an error. The fired
  // flag counts only as the boolean true, so "yes" does not hold a reminder back.
  const std::vector<Case> cases = {
      {"due with an offset", reminder("a", {{"due_at", "2026-01-01T09:00:00+02:00"}}), true},
      {"due exactly now", reminder("b", {{"due_at", "2026-01-01T07:00:00Z"}}), true},
      {"not yet", reminder("c", {{"due_at", "2026-01-01T07:00:01Z"}}), false},
      {"in progress fires", reminder("d", {{"due_at", "2026-01-01T06:00:00Z"}}, TaskStatus::InProgress),
       true},
      {"failed does not", reminder("e", {{"due_at", "2026-01-01T06:00:00Z"}}, TaskStatus::Failed), false},
      {"kind is exact", reminder("f", {{"due_at", "2026-01-01T06:00:00Z"}}, TaskStatus::Queued, "Reminder"),
       false},
      {"follow-up is no reminder",
       reminder("g", {{"due_at", "2026-01-01T06:00:00Z"}}, TaskStatus::Queued, "follow-up"), false},
      {"already fired", reminder("h", {{"due_at", "2026-01-01T06:00:00Z"}, {"reminder_fired", true}}), false},
      {"fired flag not a boolean",
       reminder("i", {{"due_at", "2026-01-01T06:00:00Z"}, {"reminder_fired", "yes"}}), true},
      {"no offset names no instant", reminder("j", {{"due_at", "2026-01-01T06:00:00"}}), false},
      {"not a string", reminder("k", {{"due_at", 1767250800}}), false},
      {"metadata not an object", reminder("l", Json::array()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(reminder_is_due(c.task, now), c.due) << c.name;
}

TEST(BeatsReminders, TickCompletesWritesThroughAndAnnouncesOnce) {
  // Declared before the database so that the pools and the directory are destroyed after it.
  BlockingPools pools;
  qv::test::TempDir dir;
  auto db = memory::open_database("file://" + (dir.path() / "db").string(), pools.io());
  ASSERT_TRUE(db) << db.error().joined();
  auto tasks = std::make_shared<TaskStore>(*db);
  ASSERT_TRUE(run_coro(tasks->init_schema()));
  auto services = std::make_shared<WorldServices>();
  services->tasks = tasks;
  auto world = ControlState::fresh("openai", "http://127.0.0.1:9/v1", "operator");
  // The task that is not due sits between the two that are, so a tick that stopped at it would
  // return 1 instead of 2.
  world->tasks.write([](std::vector<Task>& v) {
    v = {reminder("r1", {{"due_at", "2026-01-01T06:00:00Z"}}),
         reminder("later", {{"due_at", "2026-01-02T06:00:00Z"}}),
         reminder("r2", {{"due_at", "2026-01-01T06:30:00Z"}})};
  });
  auto clock = std::make_shared<ManualClock>(at("2026-01-01T07:00:00Z"));
  ReminderTicker ticker(world, services, 20, clock);

  EXPECT_EQ(run_coro(ticker.run_one_tick()), 2u);
  // The clock has not moved and both due times are still past, so the 0 comes from what the first
  // tick changed on the tasks.
  EXPECT_EQ(run_coro(ticker.run_one_tick()), 0u);

  // Read from the store, not from the world: the rows must be there without any sync having been
  // run by the test.
  auto rows = run_coro(tasks->list_all()).value();
  std::map<std::string, Task> by_id;
  for (auto& t : rows) by_id[t.id] = t;
  ASSERT_EQ(by_id.count("r1"), 1u);
  ASSERT_EQ(by_id.count("r2"), 1u);
  EXPECT_EQ(by_id.count("later"), 0u);  // untouched tasks are the periodic sync's business
  for (const char* id : {"r1", "r2"}) {
    const Task& t = by_id[id];
    EXPECT_EQ(t.status, TaskStatus::Completed) << id;
    EXPECT_EQ(t.outcome, TaskOutcome::Completed) << id;
    EXPECT_EQ(t.progress, 100) << id;
    // The completion time is the ticker's clock at the tick, not the reminder's due time of 06:00
    // or 06:30.
    EXPECT_EQ(t.completed_at, "2026-01-01T07:00:00+00:00") << id;
    EXPECT_EQ((*t.metadata)["reminder_fired"], true) << id;
  }

  auto feed = world->operator_feed.unlocked();
  // Two entries after two ticks: the second tick announced nothing, and the order is that of the
  // tasks in the world.
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::ScheduledTaskFired);
  EXPECT_EQ(feed[0].title, "Call the bank r1");
  EXPECT_EQ(feed[1].title, "Call the bank r2");
  EXPECT_EQ(feed[0].entityId, "e1");

  // Reopened by hand, a fired reminder stays fired.
  world->tasks.write([](std::vector<Task>& v) { v[0].status = TaskStatus::Queued; });
  // Queued again and past its due time, the task is held back only by reminder_fired in its
  // metadata.
  EXPECT_EQ(run_coro(ticker.run_one_tick()), 0u);
}

}  // namespace
}  // namespace qv::gateway
