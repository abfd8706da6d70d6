// One pass of the cron scheduler over a store: which tasks are handed to the dispatcher, in which
// order and with what, what their next run becomes, and what a bad expression or a removal during a
// run does to the pass.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "common/time.hpp"
#include "gateway/src/runtime/dispatch.hpp"
#include "gateway/src/runtime/scheduler.hpp"
#include "memory/database.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using test::run_coro;

// Drives a Scheduler with a clock the tests move by hand, so due times and computed next runs come
// out as exact timestamps. A tick loads tasks from a ScheduleStore, hands the due ones to a
// ScheduleDispatcher and writes the new next run back, and the tests read the outcome from the
// fakes' public fields. The recording dispatcher and the scheduler share one clock, so a run that
// takes time shifts what the scheduler computes next. Most tests call tick() directly through
// run_coro, while the loop test runs the scheduler on its own thread and the last scheduler test
// uses a real SQL table.
Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *parse_rfc3339(text);
}

// Keeps tasks in a plain vector, so the store order that the tests check is simply insertion
// order. Tests fill and inspect the vector directly, without going through the interface.
class MemoryStore final : public ScheduleStore {
 public:
  boost::asio::awaitable<Result<std::vector<ScheduledTask>>> load_all() override {
    // Counts full reads only. Neither find() nor the save methods touch it, so a test can look at
    // results without disturbing the count.
    ++loads;
    // Returns a copy, since a member is not moved from on co_return. The caller goes through a
    // snapshot, and a removal during a run cannot invalidate what it is iterating over.
    co_return tasks;
  }
  // The task is taken by value because a coroutine keeps its by-value parameters in its own frame,
  // where they outlive any suspension.
  boost::asio::awaitable<Status> save(ScheduledTask task) override {
    auto found =
        std::find_if(tasks.begin(), tasks.end(), [&](const ScheduledTask& t) { return t.id == task.id; });
    if (found == tasks.end()) {
      tasks.push_back(std::move(task));
    } else {
      *found = std::move(task);
    }
    co_return Status{};
  }
  boost::asio::awaitable<Result<bool>> save_existing(ScheduledTask task) override {
    auto found =
        std::find_if(tasks.begin(), tasks.end(), [&](const ScheduledTask& t) { return t.id == task.id; });
    // Unlike save(), an unknown id is reported as false and not inserted. This is what keeps a
    // task removed during its run from coming back when its next run is written.
    if (found == tasks.end()) co_return false;
    *found = std::move(task);
    co_return true;
  }
  boost::asio::awaitable<Status> remove(std::string id) override {
    std::erase_if(tasks, [&](const ScheduledTask& t) { return t.id == id; });
    co_return Status{};
  }
  // The pointer refers into the vector, so it holds only until tasks are next added, erased or
  // reassigned. Null means that no task has the id.
  const ScheduledTask* find(const std::string& id) const {
    auto found = std::find_if(tasks.begin(), tasks.end(), [&](const ScheduledTask& t) { return t.id == id; });
    return found == tasks.end() ? nullptr : &*found;
  }
  std::vector<ScheduledTask> tasks;
  int loads = 0;
};

// Records each dispatch; each run takes a minute of the clock, and may do something to the store.
class RecordingDispatcher final : public ScheduleDispatcher {
 public:
  explicit RecordingDispatcher(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<void> dispatch(ScheduledDispatchParams params) override {
    // Recorded before the clock moves and before the hook runs, so the entry is there whatever the
    // hook does to the store.
    runs.push_back(params);
    // The scheduler reads the same clock object. Starting at 08:00, the first run of a pass ends
    // at 08:01 and the second at 08:02.
    clock_->advance(std::chrono::minutes(1));
    // The check is needed because calling an empty std::function throws, and most tests set no
    // hook.
    if (during_run) during_run(params);
    co_return;
  }
  std::vector<ScheduledDispatchParams> runs;
  std::function<void(const ScheduledDispatchParams&)> during_run;

 private:
  std::shared_ptr<ManualClock> clock_;
};

// Builds a task whose description follows from its id, so "a" gives "check a" and a mix-up between
// tasks would show in the dispatched parameters. The entity and connection ids are left for the
// test to set.
ScheduledTask task(std::string id, std::string cron, const char* next_run) {
  ScheduledTask t;
  t.id = std::move(id);
  t.cron_expression = std::move(cron);
  t.next_run = at(next_run);
  t.agent_id = "scout";
  t.task_description = "check " + t.id;
  return t;
}

// Members are initialised in declaration order, so the clock must come before the dispatcher, and
// the scheduler must come last because it is built from the other three.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2025-03-03T08:00:00Z"));
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>(clock);
  Scheduler scheduler{store, clock, dispatcher};
};

TEST(SchedulerTick, DueTasksRunInStoreOrderAndMoveOnFromTheirRun) {
  Fixture f;
  auto with_entity = task("b", "0 0 * * * *", "2025-03-01T00:00:00Z");  // days overdue: runs once
  with_entity.entity_id = "e1";
  with_entity.connection_id = "c1";
  // The third task is due one second after the pass starts. The clock passes that moment during
  // the first run, yet the task must wait, so being due is judged by the time at which the pass
  // began.
  f.store->tasks = {task("a", "0 30 8 * * *", "2025-03-03T08:00:00Z"),  // due exactly now
                    with_entity, task("later", "0 0 9 * * *", "2025-03-03T08:00:01Z")};

  ASSERT_TRUE(run_coro(f.scheduler.tick()).has_value());

  ASSERT_EQ(f.dispatcher->runs.size(), 2u);
  EXPECT_EQ(f.dispatcher->runs[0].session_id, "schedule-a");
  EXPECT_EQ(f.dispatcher->runs[0].agent_id, "scout");
  EXPECT_EQ(f.dispatcher->runs[0].task_description, "check a");
  EXPECT_EQ(f.dispatcher->runs[0].entity_id, std::nullopt);
  EXPECT_EQ(f.dispatcher->runs[1].session_id, "schedule-b");
  EXPECT_EQ(f.dispatcher->runs[1].entity_id, "e1");
  EXPECT_EQ(f.dispatcher->runs[1].connection_id, "c1");

  // The run of "a" ends at 08:01, and the next time its expression matches, at half past eight, is
  // still on the same day.
  EXPECT_EQ(f.store->find("a")->next_run, at("2025-03-03T08:30:00Z"));
  // Computed after its own run (08:02), not from the pass's start.
  EXPECT_EQ(f.store->find("b")->next_run, at("2025-03-03T09:00:00Z"));
  EXPECT_EQ(f.store->find("later")->next_run, at("2025-03-03T08:00:01Z"));
}

// However many tasks a pass runs, it reads the table once; a removal during a run still holds.
TEST(SchedulerTick, OneReadOfTheStorePerPass) {
  struct Case {
    const char* name;
    std::vector<const char*> next_runs;  // one task each, hourly
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"nothing_stored", {}, 0},
      {"nothing_due", {"2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z"}, 0},
      {"one_due", {"2025-03-03T07:00:00Z", "2025-03-03T09:00:00Z"}, 1},
      {"five_due",
       {"2025-03-03T07:00:00Z", "2025-03-03T07:00:00Z", "2025-03-03T07:00:00Z", "2025-03-03T07:00:00Z",
        "2025-03-03T07:00:00Z"},
       5},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (size_t i = 0; i < c.next_runs.size(); ++i)
      f.store->tasks.push_back(task("t" + std::to_string(i), "0 0 * * * *", c.next_runs[i]));
    ASSERT_TRUE(run_coro(f.scheduler.tick()).has_value()) << c.name;
    EXPECT_EQ(f.dispatcher->runs.size(), c.runs) << c.name;
    // The count is one even with nothing stored or nothing due, and five runs with their five
    // write-backs add no further read.
    EXPECT_EQ(f.store->loads, 1) << c.name;
  }
}

TEST(SchedulerTick, TaskRemovedDuringItsRunIsNotWrittenBack) {
  Fixture f;
  f.store->tasks = {task("gone", "0 0 * * * *", "2025-03-03T07:00:00Z"),
                    task("kept", "0 0 * * * *", "2025-03-03T07:00:00Z")};
  // The hook is a plain function and cannot co_await, so it drives the removal with run_coro. The
  // row is therefore gone before dispatch returns and before the scheduler tries to write the next
  // run.
  f.dispatcher->during_run = [&f](const ScheduledDispatchParams& p) {
    if (p.session_id == "schedule-gone") run_coro(f.store->remove("gone"));
  };

  ASSERT_TRUE(run_coro(f.scheduler.tick()).has_value());
  EXPECT_EQ(f.store->find("gone"), nullptr);
  ASSERT_NE(f.store->find("kept"), nullptr);
  // The removal does not end the pass: the second task still runs, finishes at 08:02 and moves on
  // to 09:00.
  EXPECT_EQ(f.store->find("kept")->next_run, at("2025-03-03T09:00:00Z"));
}

TEST(SchedulerTick, UnreadableExpressionIsSkippedAndTheOthersRun) {
  Fixture f;
  f.store->tasks = {task("bad", "every tuesday", "2025-03-03T07:00:00Z"),
                    task("behind", "0 0 * * * *", "2025-03-03T07:00:00Z")};

  // An expression that does not parse is not an error of the pass, so the tick itself still
  // succeeds.
  auto pass = run_coro(f.scheduler.tick());
  ASSERT_TRUE(pass.has_value()) << pass.error().joined();
  ASSERT_EQ(f.dispatcher->runs.size(), 1u);
  EXPECT_EQ(f.dispatcher->runs[0].session_id, "schedule-behind");
  // The bad task is neither dispatched nor moved on. Its row keeps the old time, so it is still
  // due at the next pass.
  EXPECT_EQ(f.store->find("bad")->next_run, at("2025-03-03T07:00:00Z"));
  EXPECT_EQ(f.store->find("behind")->next_run, at("2025-03-03T09:00:00Z"));
}

// A store whose saves of one task fail.
class FailingSaveStore final : public ScheduleStore {
 public:
  explicit FailingSaveStore(std::shared_ptr<MemoryStore> inner, std::string failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  boost::asio::awaitable<Result<std::vector<ScheduledTask>>> load_all() override {
    co_return co_await inner_->load_all();
  }
  boost::asio::awaitable<Status> save(ScheduledTask task) override {
    if (task.id == failing_) co_return fail("disk full");
    co_return co_await inner_->save(std::move(task));
  }
  boost::asio::awaitable<Result<bool>> save_existing(ScheduledTask task) override {
    // Fails before the inner store is reached, which leaves the old row as it was. Both write
    // methods refuse the id, so the test does not depend on which one the scheduler calls.
    if (task.id == failing_) co_return fail("disk full");
    co_return co_await inner_->save_existing(std::move(task));
  }
  boost::asio::awaitable<Status> remove(std::string id) override {
    co_return co_await inner_->remove(std::move(id));
  }

 private:
  std::shared_ptr<MemoryStore> inner_;
  std::string failing_;
};

TEST(SchedulerTick, FailedSaveConcernsThatTaskAlone) {
  Fixture f;
  f.store->tasks = {task("stuck", "0 0 * * * *", "2025-03-03T07:00:00Z"),
                    task("behind", "0 0 * * * *", "2025-03-03T07:00:00Z")};
  // Replaces the fixture's scheduler for this test but shares its clock, dispatcher and underlying
  // store, so the fixture's fields still show the results.
  Scheduler scheduler{std::make_shared<FailingSaveStore>(f.store, "stuck"), f.clock, f.dispatcher};

  ASSERT_TRUE(run_coro(scheduler.tick()).has_value());
  // Both tasks ran, because the failing save comes after the dispatch. "stuck" keeps its 07:00
  // time and so remains due.
  ASSERT_EQ(f.dispatcher->runs.size(), 2u);
  EXPECT_EQ(f.store->find("stuck")->next_run, at("2025-03-03T07:00:00Z"));
  EXPECT_EQ(f.store->find("behind")->next_run, at("2025-03-03T09:00:00Z"));
}

// With no dispatcher given, a due task must also keep its next run. Moving it on would lose a run
// that never happened.
TEST(SchedulerTick, WithoutDispatcherNothingRuns) {
  auto clock = std::make_shared<ManualClock>(at("2025-03-03T08:00:00Z"));
  auto store = std::make_shared<MemoryStore>();
  store->tasks = {task("a", "0 0 * * * *", "2025-03-03T07:00:00Z")};
  Scheduler scheduler(store, clock);
  ASSERT_TRUE(run_coro(scheduler.tick()).has_value());
  EXPECT_EQ(store->find("a")->next_run, at("2025-03-03T07:00:00Z"));
}

// A run that waits for a long time, and says how its wait ended.
class HangingDispatcher final : public ScheduleDispatcher {
 public:
  boost::asio::awaitable<void> dispatch(ScheduledDispatchParams) override {
    // Counted before the wait begins, so the test thread can tell that a run is under way. Both
    // fields are atomic because the coroutine runs on another thread than the one reading them.
    ++started;
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so the
    // coroutine goes on to the next line and can record that it was cut.
    auto [ec] = co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) cut = true;
  }
  std::atomic<int> started{0};
  std::atomic<bool> cut{false};
};

TEST(SchedulerLoop, StopEndsTheLoopAndTheRunInProgress) {
  auto clock = std::make_shared<ManualClock>(at("2025-03-03T08:00:00Z"));
  auto store = std::make_shared<MemoryStore>();
  store->tasks = {task("a", "0 * * * * *", "2025-03-03T07:59:00Z")};
  auto dispatcher = std::make_shared<HangingDispatcher>();
  auto scheduler = std::make_shared<Scheduler>(store, clock, dispatcher, std::chrono::seconds(1));
  std::weak_ptr<Scheduler> held = scheduler;

  boost::asio::io_context io;
  // Started before io.run(), which would return at once if the context had no work.
  Scheduler::start(scheduler, io.get_executor());
  scheduler.reset();  // from here on only the loop holds it
  std::thread runner([&io] { io.run(); });
  qv::test::eventually([&] { return dispatcher->started != 0; });
  ASSERT_EQ(dispatcher->started, 1);

  // The temporary shared_ptr keeps the scheduler alive through the call. It cannot be null here,
  // since the run in progress waits for an hour and the loop still holds the scheduler.
  held.lock()->stop();
  runner.join();  // returns only once the loop has ended: nothing else keeps the context busy
  EXPECT_TRUE(dispatcher->cut);
  EXPECT_EQ(dispatcher->started, 1);
  EXPECT_TRUE(held.expired());
  // The run was cut, so the task's next run was never written back.
  EXPECT_EQ(store->find("a")->next_run, at("2025-03-03T07:59:00Z"));
}

TEST(SchedulerTick, MalformedRowsOfTheTableAreSkippedAndLeftAlone) {
  BlockingPools pools;
  qv::test::TempDir dir;
  auto db = memory::open_database("file://" + (dir.path() / "db").string(), pools.io());
  ASSERT_TRUE(db) << db.error().joined();
  auto store = std::make_shared<SqlScheduleStore>(*db);
  ASSERT_TRUE(run_coro(store->init_schema()));
  ASSERT_TRUE(run_coro(store->save(task("good", "0 0 * * * *", "2025-03-03T07:00:00Z"))));
  // A next run that does not read is listed (so it can be removed) but never due: not run at every pass.
  const std::string unreadable_time =
      R"({"id":"late","cron_expression":"0 0 * * * *","next_run":"soon","agent_id":"scout","task_description":"x"})";
  // These rows go in by plain SQL because save() takes a ScheduledTask, which could not express
  // broken JSON or missing fields.
  for (const auto& [id, data] : std::vector<std::pair<std::string, std::string>>{
           {"late", unreadable_time}, {"garbage", "{not json"}, {"partial", R"({"id":"partial"})"}}) {
    ASSERT_TRUE(run_coro(
        (*db)->execute("INSERT INTO scheduled_tasks (id, workspace_id, data) VALUES ($1, 'default', $2)",
                       memory::DbParams{id, data})));
  }
  auto clock = std::make_shared<ManualClock>(at("2025-03-03T08:00:00Z"));
  auto dispatcher = std::make_shared<RecordingDispatcher>(clock);
  Scheduler scheduler(store, clock, dispatcher);

  qv::test::LogCapture warnings("quorvessan_world::scheduler");
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(run_coro(scheduler.tick()));
    // With the minute each run takes, the passes start at 08:00, 09:01 and 10:02, while "good" is
    // due at 07:00, 09:00 and 10:00. It is thus due once in each pass.
    clock->advance(std::chrono::hours(1));
  }
  // "good" ran in each of the three passes (hourly), "late" in none.
  ASSERT_EQ(dispatcher->runs.size(), 3u);
  EXPECT_EQ(dispatcher->runs[0].session_id, "schedule-good");
  auto rows = run_coro((*db)->query("SELECT id, data FROM scheduled_tasks WHERE id = 'late'"));
  ASSERT_TRUE(rows && rows->size() == 1);
  // Compared as exact text, so even parsing the row and writing it back in another form would
  // fail.
  EXPECT_EQ(*rows->front().text(1), unreadable_time);
  // Each unreadable row is reported once per pass, not once per task run.
  const auto lines = warnings.lines();
  for (const char* id : {"garbage", "partial"}) {
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [&](const std::string& l) { return l.find(std::string("id=") + id) != std::string::npos; }),
              3)
        << id;
  }

  auto listed = run_coro(scheduler.list_tasks());
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  // The question mark puts the unreadable flag into the compared string, so one comparison checks
  // both which tasks are listed and which of them are flagged.
  for (const auto& t : *listed) ids.push_back(t.id + (t.next_run_unreadable ? "?" : ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "late?"}));
  ASSERT_TRUE(run_coro(scheduler.remove_task("late")));
  rows = run_coro((*db)->query("SELECT id FROM scheduled_tasks WHERE id = 'late'"));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace qv::gateway
