// Orchestrator passes with a set clock: recurring children, the watchdog, the goal loop over missions
// and the directors' picks, over a world whose missions and memories sit in a real SQLite file.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/engine/orchestrator.hpp"
#include "gateway/src/heartbeat/reminder_ticker.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/tests/engine/orchestrator_test_support.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"
#include "testing/log_capture.hpp"

namespace qv::gateway::orchestrator {
namespace {

namespace asio = boost::asio;
using orch_test::at;
using orch_test::make_task;
using qv::test::run_coro;

// A memory store whose recall runs `on_read` first: the world changing while the pick reads memory.
class HookedMemory final : public memory::MemoryStore {
 public:
  // Must be set before a pass reads memory: list_recent_memories calls it unchecked, and calling
  // an empty std::function throws.
  std::function<void()> on_read;
  asio::awaitable<Status> upsert_session(const qv::Session&) override { co_return Status{}; }
  asio::awaitable<Result<std::vector<qv::Session>>> list_sessions() override {
    co_return std::vector<qv::Session>{};
  }
  asio::awaitable<Status> save_message(std::string, std::string, std::string, std::string) override {
    co_return Status{};
  }
  asio::awaitable<Result<std::vector<std::string>>> get_session_history(std::string, uint64_t) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> get_session_messages(
      std::string, uint64_t) override {
    co_return std::vector<std::pair<std::string, std::string>>{};
  }
  asio::awaitable<Status> save_memory(std::string, std::string, std::optional<std::vector<float>>) override {
    co_return Status{};
  }
  asio::awaitable<Status> delete_session(std::string) override { co_return Status{}; }
  asio::awaitable<Result<std::vector<std::string>>> search_memories_semantic(std::string, std::vector<float>,
                                                                             uint64_t) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<Result<std::vector<std::string>>> list_recent_memories(std::string, uint64_t) override {
    // Runs before the result is returned, so the world changes after the pick has looked at the
    // tasks and before it claims one. The empty list that follows adds no bias of its own.
    on_read();
    co_return std::vector<std::string>{};
  }
  asio::awaitable<Status> delete_memories_for_agent(std::string) override { co_return Status{}; }
};

// Builds orchestrators over the shared test world and runs single passes. make() copies config_,
// memory_ and services_ into the dependencies, so a test has to set config_ and memory_ before
// calling it.
class OrchestratorPassTest : public orch_test::OrchestratorWorldTest {
 protected:
  void SetUp() override {
    OrchestratorWorldTest::SetUp();
    auto db = memory::open_database("file://" + (home_ / "world.db").string(), pools_.io());
    // A fatal failure in SetUp keeps the test body from running, so no test sees an empty db_.
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
  }
  std::unique_ptr<Orchestrator> make(bool with_runner = true) {  // no runner: directors pick nothing
    OrchestratorDeps deps;
    deps.world = world_;
    deps.services = services_;
    deps.config = config_;
    deps.memory = memory_;
    if (with_runner) deps.runner = script_.runner();
    // Replaces the real gap reporter with one that only notes the time of the call. It captures
    // the fixture, so the orchestrator must not outlive the test.
    deps.report_mission_gaps = [this](ControlState&, const WorldServices&, const config::AppConfig&,
                                      Timestamp now) -> asio::awaitable<void> {
      gap_calls_.push_back(now);
      co_return;
    };
    deps.clock = clock_;
    return std::make_unique<Orchestrator>(std::move(deps));
  }
  // Runs one pass to its end at the set clock's time, including the agent runs it starts, so
  // assertions can follow directly.
  void pass(Orchestrator& o) { orch_test::run(o.run_one_tick(clock_->now())); }
  // Adds a director and files its agents under it. With heartbeat false, or with no agents, the
  // director starts nothing.
  void add_director(std::string id, bool heartbeat, std::vector<std::string> agent_ids) {
    world_->director_states.rewrite_all([&](auto& l) { l.push_back(DirectorState{id, heartbeat, {}}); });
    world_->agents.rewrite_all([&](auto& l) {
      for (auto& a : agent_ids) l.push_back(orch_test::make_agent(a, id));
    });
  }
  void add_mission(std::string id, MissionStatus status, bool loop = false) {
    Mission m;
    m.id = id;
    m.entity_id = "e1";
    m.title = "Mission " + id;
    m.goal = "Ship it";
    m.status = status;
    // One hour before the set clock, from which the completion metric of 3600 seconds follows.
    m.created_at = "2026-03-01T11:00:00+00:00";
    m.updated_at = m.created_at;
    // A loop_config hands the mission to the mission engine, so the goal loop tested here leaves
    // its status alone.
    if (loop) m.loop_config = MissionLoopConfig{"done", 5, std::nullopt, std::nullopt};
    world_->missions.write([&](auto& l) { l.push_back(std::move(m)); });
  }
  void add_mission_task(std::string id, std::string mission, TaskStatus status) {
    Task t = make_task(id, status);
    t.mission_id = mission;
    add_task(t);
  }
  Mission mission(const std::string& id) {
    for (auto& m : world_->missions.copy())
      if (m.id == id) return m;
    // ADD_FAILURE does not stop the test. The caller goes on with a default Mission, so the checks
    // that follow may fail as well.
    ADD_FAILURE() << "no mission " << id;
    return {};
  }
  // Children come back in list order, so a later one stands behind an earlier one as long as new
  // tasks are appended.
  std::vector<Task> children_of(const std::string& parent) {
    std::vector<Task> out;
    for (const auto& t : tasks())
      if (t.source_task_id == parent) out.push_back(t);
    return out;
  }

  // Declared before db_, which works on this pool. Members are destroyed in reverse order, so the
  // fixture drops its database handle before the pools go.
  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  config::AppConfig config_;
  // Stays null unless a test sets it; most tests run their picks without any memory.
  std::shared_ptr<memory::MemoryStore> memory_;
  std::vector<Timestamp> gap_calls_;
};

// A completed recurring plan yields one queued child per UTC day, however many passes run on that
// day.
TEST_F(OrchestratorPassTest, OneRecurringChildPerUtcDay) {
  Task parent = make_task("plan", TaskStatus::Completed);
  parent.task_kind = "recurring-plan";
  parent.created_at = "2026-02-28T09:00:00+00:00";
  // The child's title is what follows "Capture:", with the surrounding whitespace and line break
  // trimmed.
  parent.result = "Capture:\n Water the plants ";
  parent.dept = "Home";
  parent.roles = {"gardener"};
  parent.entity_id = "e1";
  parent.mission_id = "m9";
  parent.priority = "high";
  add_task(parent);
  auto o = make();

  pass(*o);
  // Same day, same clock: this pass must find the child from the first one and add nothing.
  pass(*o);
  auto kids = children_of("plan");
  ASSERT_EQ(kids.size(), 1u);
  const Task& c = kids[0];
  EXPECT_EQ(c.title, "Water the plants");
  EXPECT_EQ(c.task_kind, "recurring-instance");
  // There is no director in this world, so nothing claims the child within the same pass.
  EXPECT_EQ(c.status, TaskStatus::Queued);
  EXPECT_EQ(c.created_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(c.dept, "Home");
  EXPECT_EQ(c.roles, std::vector<std::string>{"gardener"});
  EXPECT_EQ(c.entity_id, "e1");
  EXPECT_EQ(c.mission_id, "m9");
  EXPECT_EQ(c.priority, "high");
  // The child takes over department, roles, entity, mission and priority, but starts with its own
  // bookkeeping: no attempts counted and no metadata.
  EXPECT_EQ(c.tries, "0");
  EXPECT_FALSE(c.metadata);
  auto created = feed_of(OperatorFeedKind::TaskCreated);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].detail, "Recurring-plan daily instance");

  // Deleting today's child lets the next pass make another.
  world_->tasks.write(
      [](auto& l) { std::erase_if(l, [](const Task& t) { return t.source_task_id.has_value(); }); });
  // Whether a child is due is judged by the tasks that exist, not by a memory of having made one.
  pass(*o);
  EXPECT_EQ(children_of("plan").size(), 1u);

  // Just before and just after midnight UTC.
  clock_->set(at("2026-03-01T23:59:59Z"));
  pass(*o);
  EXPECT_EQ(children_of("plan").size(), 1u);
  // Only two seconds after the previous pass, but on a new UTC day. The calendar date counts, not
  // 24 hours since the last child.
  clock_->set(at("2026-03-02T00:00:01Z"));
  pass(*o);
  ASSERT_EQ(children_of("plan").size(), 2u);
  EXPECT_EQ(children_of("plan")[1].created_at, "2026-03-02T00:00:01+00:00");
  EXPECT_EQ(gap_calls_.size(), 5u);  // the gap reporter runs on every pass
}

// The watchdog fails a task in progress once a full 900 seconds have passed since its startedAt.
// External runs and tasks without a readable start time are left alone.
TEST_F(OrchestratorPassTest, WatchdogFailsAtExactlyNineHundredSeconds) {
  struct Case {
    const char* id;
    // Held as Json so that a case can store a number, or nothing at all, where a time string is
    // expected.
    std::optional<Json> started;
    std::optional<std::string> kind;
    bool failed;
  };
  // The clock reads 12:00:00Z, so 11:45:00Z is exactly 900 seconds ago and fails. 11:45:00.5Z is
  // 899.5 seconds ago, counted as 899, and stays. 13:45:00+02:00 is the same instant as 11:45:00Z,
  // so offsets have to be applied before comparing.
  const std::vector<Case> cases = {
      {"at-899", Json("2026-03-01T11:45:01Z"), std::nullopt, false},
      {"at-900", Json("2026-03-01T11:45:00Z"), std::nullopt, true},
      {"at-899.5", Json("2026-03-01T11:45:00.5Z"), std::nullopt, false},  // a partial second does not count
      {"other-offset-900", Json("2026-03-01T13:45:00+02:00"), std::nullopt, true},
      {"day-old", Json("2026-02-28T12:00:00Z"), std::string("recurring-instance"), true},
      {"external-run", Json("2026-02-28T12:00:00Z"), std::string("external-agent-run"), false},
      {"no-start", std::nullopt, std::nullopt, false},
      {"not-a-string", Json(12345), std::nullopt, false},
      {"unreadable", Json("yesterday"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    Task t = make_task(c.id, TaskStatus::InProgress);
    t.task_kind = c.kind;
    t.assigned_director_id = "d1";
    t.assigned_agent_id = "a1";
    if (c.started) t.metadata = Json{{"startedAt", *c.started}};
    add_task(t);
  }
  auto o = make();
  pass(*o);
  for (const auto& c : cases) {
    Task t = task(c.id);
    EXPECT_EQ(t.status, c.failed ? TaskStatus::Failed : TaskStatus::InProgress) << c.id;
    if (!c.failed) continue;
    EXPECT_EQ(t.outcome, TaskOutcome::NeedsReview) << c.id;
    EXPECT_EQ(t.progress, 100) << c.id;
    // The text names the limit, not the real age: the task that started a day ago gets the same
    // 900s.
    EXPECT_EQ(t.result, "Stuck: no completion after 900s; force-failed by the watchdog.") << c.id;
    // Letting go of the director matters beyond this task: a director with a task in progress
    // starts no other.
    EXPECT_FALSE(t.assigned_director_id) << c.id;
    EXPECT_FALSE(t.assigned_agent_id) << c.id;
  }
  auto stuck = feed_of(OperatorFeedKind::TaskStuck);
  // at-900, other-offset-900 and day-old, reported in the order of the task list.
  ASSERT_EQ(stuck.size(), 3u);
  EXPECT_EQ(stuck[0].taskId, "at-900");
  EXPECT_EQ(stuck[0].detail, "Stuck: no completion after 900s; force-failed by the watchdog.");
}

// A mission whose tasks are all done is completed, gets its report and feed entries, and is
// stored, all in one pass.
TEST_F(OrchestratorPassTest, MetMissionCompletesWithReportFeedAndStoredRow) {
  auto store = std::make_shared<MissionStore>(db_);
  // The table has to exist before the pass, or the sync would fail and leave no row to read back.
  ASSERT_TRUE(run_coro(store->init_schema()));
  services_->missions = store;
  add_mission("m1", MissionStatus::Active);
  add_mission("loop", MissionStatus::Active, true);
  add_mission_task("t1", "m1", TaskStatus::Completed);
  // A cancelled task counts as finished: the feed speaks of all 2 tasks being complete.
  add_mission_task("t2", "m1", TaskStatus::Cancelled);
  // The loop mission's only task is done as well, so its loop_config is the one reason it stays
  // active.
  add_mission_task("t3", "loop", TaskStatus::Completed);
  auto o = make();
  pass(*o);

  Mission m = mission("m1");
  EXPECT_EQ(m.status, MissionStatus::Completed);
  EXPECT_EQ(m.last_reviewed_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(m.updated_at, "2026-03-01T12:00:00+00:00");
  ASSERT_TRUE(m.final_report);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(m.final_report->rfind("# Mission Report — Mission m1", 0), 0u);
  EXPECT_EQ(mission("loop").status, MissionStatus::Active) << "the mission engine drives loop missions";
  EXPECT_FALSE(mission("loop").final_report);

  auto f = feed();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].kind, OperatorFeedKind::MissionCompleted);
  EXPECT_EQ(f[0].missionId, "m1");
  EXPECT_EQ(
      f[0].detail,
      "reason=definition_of_done_met All 2 task(s) complete and verified — the mission's work is done.");
  EXPECT_EQ(f[1].kind, OperatorFeedKind::MissionReportReady);
  EXPECT_EQ(f[1].detail, "Final mission report generated.");
  // From the mission's creation at 11:00 to the pass at 12:00.
  EXPECT_EQ(world_->mission_metrics.copy().at("time_to_first_completed_mission_seconds"), 3600u);

  // The same pass wrote the completed mission, report included, to its table.
  auto rows = run_coro(store->list_all());
  ASSERT_TRUE(rows) << rows.error().joined();
  auto it = std::find_if(rows->begin(), rows->end(), [](const Mission& r) { return r.id == "m1"; });
  // Fatal, because the iterator is dereferenced right below.
  ASSERT_NE(it, rows->end());
  EXPECT_EQ(it->status, MissionStatus::Completed);
  EXPECT_EQ(it->final_report, m.final_report);

  // A later completion leaves the first-completion metric alone; the next pass repeats nothing.
  add_mission("m2", MissionStatus::Active);
  add_mission_task("t4", "m2", TaskStatus::Completed);
  // m2 was also created at 11:00 and now completes at 17:00. An overwritten metric would read
  // 21600 instead of 3600.
  clock_->advance(std::chrono::hours(5));
  pass(*o);
  pass(*o);
  EXPECT_EQ(mission("m2").status, MissionStatus::Completed);
  EXPECT_EQ(world_->mission_metrics.copy().at("time_to_first_completed_mission_seconds"), 3600u);
  // One entry for m1 and one for m2, although a further pass ran after both were complete.
  EXPECT_EQ(feed_of(OperatorFeedKind::MissionCompleted).size(), 2u);
}

// A failing mission store must not keep the directors from working: the sync error is logged and
// the pick still takes place later in the same pass.
TEST_F(OrchestratorPassTest, FailedMissionSyncIsLoggedAndThePassGoesOn) {
  services_->missions = std::make_shared<MissionStore>(db_);  // its table was never created
  add_mission("m1", MissionStatus::Planned);
  add_director("d1", true, {"a1"});
  add_task(make_task("t1"));
  // Has to be in place before the pass, as it can only collect what is logged during its lifetime.
  qv::test::LogCapture logs("quorvessan_world::orchestrator");
  auto o = make();
  pass(*o);
  EXPECT_GE(logs.find("mission canonical sync failed; retrying next loop error="), 0) << logs.text();
  EXPECT_EQ(task("t1").status, TaskStatus::InProgress);
}

// The orchestrator remembers the last decision for each mission and reports one only when it
// differs, so an unchanged world does not fill the feed on each pass.
TEST_F(OrchestratorPassTest, GoalLoopDecisionsAreReportedOnChangeOnly) {
  add_mission("wait", MissionStatus::Active);
  Task held = make_task("held");
  held.mission_id = "wait";
  // In progress without a startedAt, which the watchdog ignores, so the task stays open through
  // all the passes.
  held.status = TaskStatus::InProgress;
  add_task(held);
  add_mission("blocked", MissionStatus::Active);
  add_mission_task("bad", "blocked", TaskStatus::Failed);
  auto o = make(false);
  pass(*o);
  pass(*o);
  auto decisions = feed_of(OperatorFeedKind::GoalLoopDecision);
  // Two passes, one entry. The blocked mission adds none here, because its decision shows up as a
  // change of status with a feed entry of its own.
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].missionId, "wait");
  EXPECT_EQ(decisions[0].detail, "decision=waiting 0 of 1 task(s) complete, 1 still open.");

  EXPECT_EQ(mission("blocked").status, MissionStatus::UserInputNeeded);
  auto asked = feed_of(OperatorFeedKind::MissionUserInputNeeded);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].detail, "reason=goal_loop_blocked Needs attention: 1 failed task(s).");
  // The report is also written when a mission stops for the user, not just when it completes.
  EXPECT_TRUE(mission("blocked").final_report);

  // A restart forgets the decisions: the waiting mission is reported once more.
  auto fresh = make(false);
  pass(*fresh);
  // The waiting mission once more, and the mission now waiting on the user, whose ask_user decision is
  // new to this memory and is reported as a decision rather than moved again.
  auto after = feed_of(OperatorFeedKind::GoalLoopDecision);
  // One entry from the first orchestrator and two from the fresh one.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].missionId, "wait");
  EXPECT_EQ(after[2].missionId, "blocked");
  EXPECT_EQ(after[2].detail,
            "decision=ask_user Needs attention: 1 failed task(s), the mission is flagged for user input.");
  // The mission already has the status UserInputNeeded, so the fresh orchestrator does not ask the
  // user a second time.
  EXPECT_EQ(feed_of(OperatorFeedKind::MissionUserInputNeeded).size(), 1u);
}

// Directors choose in turn and take one task each per pass, however many agents they have.
TEST_F(OrchestratorPassTest, EachDirectorStartsOneTaskPerPass) {
  add_director("d1", true, {"a1", "a2"});
  add_director("d2", true, {"b1"});
  add_director("off", false, {"c1"});
  add_director("lonely", true, {});
  for (const char* id : {"t1", "t2", "t3"}) add_task(make_task(id));
  // A retry time in the past does not hold the task back; the claim then removes it.
  edit_task("t1", [](Task& t) { task_meta_set_str(t, "nextRetryAt", "2026-03-01T11:00:00+00:00"); });
  for (int i = 0; i < 2; ++i) script_.push(AgentRunResult{std::nullopt, TaskOutcome::Completed});
  // Runs first, while all tasks are free, so that an unchanged queue can only be due to the
  // missing runner.
  pass(*make(false));
  EXPECT_EQ(task("t1").status, TaskStatus::Queued) << "no runner: nothing is claimed";
  auto o = make();
  pass(*o);

  Task t1 = task("t1");
  // Still in progress although the answer was Completed: the bookkeeping does not set that status
  // itself, and this script does not write it into the task as a real run would.
  EXPECT_EQ(t1.status, TaskStatus::InProgress);
  EXPECT_EQ(t1.assigned_director_id, "d1");
  EXPECT_EQ(t1.assigned_agent_id, "a1");
  EXPECT_EQ(t1.progress, 10);
  EXPECT_EQ(meta("t1", "startedAt"), "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(meta("t1", "nextRetryAt"), "<absent>");
  EXPECT_EQ(task("t2").assigned_director_id, "d2");
  EXPECT_EQ(task("t2").assigned_agent_id, "b1");
  // d1 still has a2 idle, but its one start for this pass is used up; "off" and "lonely" cannot
  // take the task either.
  EXPECT_EQ(task("t3").status, TaskStatus::Queued);
  EXPECT_EQ(script_.calls(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(o->runs_in_flight(), 0u);
}

// The chat files reminders and notes under the operations director. With its check-in on, no pass
// hands either to an agent: the reminder stays open and goes off at its time.
TEST_F(OrchestratorPassTest, RemindersAndNotesAreNoAgentsWork) {
  add_director("operations", true, {"ops-1"});
  Task reminder = make_task("call-mum");
  reminder.task_kind = "reminder";
  reminder.assigned_director_id = "operations";
  task_meta_set_str(reminder, "due_at", "2026-03-01T12:10:00Z");
  Task note = make_task("gift-ideas");
  note.task_kind = "note";
  note.assigned_director_id = "operations";
  add_task(reminder);
  add_task(note);
  // Answers are ready for both tasks, so an agent run started by mistake would have something to
  // play and would show up in calls().
  for (int i = 0; i < 2; ++i)
    script_.push(AgentRunResult{std::string("Done: I called."), TaskOutcome::Completed});
  auto o = make();
  pass(*o);
  clock_->advance(std::chrono::seconds(15));
  pass(*o);
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_EQ(task("call-mum").status, TaskStatus::Queued);
  EXPECT_EQ(task("gift-ideas").status, TaskStatus::Queued);

  // Works on the same world and clock as the orchestrator, so it sees the reminder just as the
  // passes left it.
  ReminderTicker ticker(world_, services_, 20, clock_);
  // The clock reads 12:00:15 and the reminder is due at 12:10:00.
  EXPECT_EQ(run_coro(ticker.run_one_tick()), 0u) << "not yet due";
  clock_->advance(std::chrono::minutes(10));
  // At 12:10:15 exactly one task goes off. The note has no due time and stays queued.
  EXPECT_EQ(run_coro(ticker.run_one_tick()), 1u);
  EXPECT_EQ(task("call-mum").status, TaskStatus::Completed);
  EXPECT_EQ((*task("call-mum").metadata)["reminder_fired"], true);
  EXPECT_EQ(task("gift-ideas").status, TaskStatus::Queued);
}

TEST_F(OrchestratorPassTest, FutureRetryTimeHoldsTheTaskBack) {
  add_director("d1", true, {"a1"});
  add_task(make_task("later"));
  // 14:00:30+02:00 is 12:00:30 UTC. Compared as text it would still lie ahead after the clock
  // moves on, so the offset has to be applied.
  edit_task("later", [](Task& t) { task_meta_set_str(t, "nextRetryAt", "2026-03-01T14:00:30+02:00"); });
  auto o = make();
  pass(*o);
  EXPECT_EQ(task("later").status, TaskStatus::Queued);
  // Lands exactly on the retry time, which already counts as reached.
  clock_->advance(std::chrono::seconds(30));
  pass(*o);
  EXPECT_EQ(task("later").status, TaskStatus::InProgress);
}

// A director counts as busy when the task list shows one of its tasks in progress, even if this
// orchestrator never started that run.
TEST_F(OrchestratorPassTest, DirectorWithATaskInProgressStartsNothing) {
  add_director("d1", true, {"a1"});
  add_director("d2", true, {"b1"});
  Task busy = make_task("busy", TaskStatus::InProgress);
  busy.assigned_director_id = "d1";
  // Only a minute old, so the watchdog does not fail the task and thereby free d1 within the same
  // pass.
  task_meta_set_str(busy, "startedAt", "2026-03-01T11:59:00+00:00");
  add_task(busy);
  add_task(make_task("next"));
  add_task(make_task("after"));
  auto o = make();
  pass(*o);
  // First in the queue, but d1 is busy, so it goes to d2.
  EXPECT_EQ(task("next").assigned_director_id, "d2");
  EXPECT_EQ(task("after").status, TaskStatus::Queued);
  pass(*o);
  EXPECT_EQ(task("after").status, TaskStatus::Queued) << "both directors are busy now";
}

// Three free directors and four queued tasks leave the configured cap of two as the only thing
// that limits the starts.
TEST_F(OrchestratorPassTest, GlobalCapOnConcurrentRuns) {
  config_.max_concurrent_orchestrator_runs = 2;
  for (const char* d : {"d1", "d2", "d3"}) add_director(d, true, {std::string("a-") + d});
  for (const char* id : {"t1", "t2", "t3", "t4"}) add_task(make_task(id));

  asio::io_context io;
  // Used as a gate, not as a clock: with the latest possible expiry it never fires by itself, and
  // cancel() releases every run waiting on it.
  auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  OrchestratorDeps deps;
  deps.world = world_;
  deps.services = services_;
  deps.config = config_;
  deps.clock = clock_;
  // Each run waits at the gate until the test opens it, then sends its task back to the queue.
  deps.runner = [gate](std::string) -> asio::awaitable<AgentRunAnswer> {
    boost::system::error_code ec;
    // Cancelling ends the wait with an error. redirect_error puts it into ec; without that the
    // coroutine would throw instead of returning its answer.
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return AgentRunResult{std::nullopt, TaskOutcome::NeedsStrongerModel};
  };
  Orchestrator o(std::move(deps));
  auto tick = [&] {
    // Spawned rather than run to the end, because runs held at the gate outlast the pass that
    // started them.
    asio::co_spawn(io, o.run_one_tick(clock_->now()), asio::detached);
    // An io_context that ran out of work stays stopped until restart. poll then executes only what
    // is ready and returns while the runs still wait.
    io.restart();
    io.poll();
  };
  auto in_progress = [&] {
    size_t n = 0;
    for (const auto& t : tasks()) n += t.status == TaskStatus::InProgress;
    return n;
  };

  tick();
  EXPECT_EQ(o.runs_in_flight(), 2u);
  EXPECT_EQ(in_progress(), 2u);
  tick();  // the cap holds while the runs are alive
  EXPECT_EQ(o.runs_in_flight(), 2u);
  EXPECT_EQ(in_progress(), 2u);

  // Both runs finish and requeue their tasks, which must bring the count of live runs back to
  // zero, or no later pass could start anything.
  gate->cancel();
  io.restart();
  io.poll();
  EXPECT_EQ(o.runs_in_flight(), 0u);
  EXPECT_EQ(in_progress(), 0u);
  gate->expires_at(asio::steady_timer::time_point::max());
  tick();
  EXPECT_EQ(o.runs_in_flight(), 2u);
  gate->cancel();
  io.restart();
  // Lets the last two runs finish while the orchestrator they report to still exists.
  io.run();
}

TEST_F(OrchestratorPassTest, ShortMemoryBiasesThePick) {
  auto store = run_coro(memory::SqlMemoryStore::open(db_));
  ASSERT_TRUE(store) << store.error().joined();
  // Set before make(), which copies the pointer into the dependencies.
  memory_ = *store;
  // The key holds the entity id e1, the same as on both tasks, so the memory is recalled for
  // either of them.
  ASSERT_TRUE(
      run_coro(memory_->save_memory("entity_mem:e1:short", "invoice reminders slipped again", std::nullopt)));
  add_director("d1", true, {"a1"});
  Task plain = make_task("plain");
  plain.entity_id = "e1";
  Task invoice = make_task("invoice");
  invoice.entity_id = "e1";
  // Shares "invoice" and "reminders" with the memory, in line with the expected score of 2.
  invoice.title = "Send overdue invoice reminders";
  // plain stands first in the list and would be the pick by order alone, so choosing invoice shows
  // the effect of the memory.
  add_task(plain);
  add_task(invoice);
  qv::test::LogCapture logs("quorvessan_world::orchestrator", spdlog::level::info);
  auto o = make();
  pass(*o);
  EXPECT_EQ(task("invoice").status, TaskStatus::InProgress);
  EXPECT_EQ(task("plain").status, TaskStatus::Queued);
  EXPECT_TRUE((logs.find("memory-informed task pick task_id=invoice") >= 0)) << logs.text();
  EXPECT_TRUE((logs.find("bias_score=2") >= 0)) << logs.text();
}

// The claim has to look at the task again after the memory read, since the task may have been
// cancelled in the meantime.
TEST_F(OrchestratorPassTest, CancelledBetweenChoiceAndClaimIsNotStarted) {
  auto mem = std::make_shared<HookedMemory>();
  mem->on_read = [this] { edit_task("t1", [](Task& t) { t.status = TaskStatus::Cancelled; }); };
  memory_ = mem;
  add_director("d1", true, {"a1"});
  Task t = make_task("t1");
  // The entity gives the pick a memory to read, and that read is where the hook cancels the task.
  t.entity_id = "e1";
  add_task(t);
  auto o = make();
  pass(*o);
  EXPECT_EQ(task("t1").status, TaskStatus::Cancelled);
  EXPECT_TRUE(script_.calls().empty());
}

// The claim must find its task by id. The insertion moves "chosen" from position 0 to 1, so a
// position remembered from before the read would now point at "inserted".
TEST_F(OrchestratorPassTest, ListChangingDuringTheMemoryReadClaimsTheChosenTask) {
  auto mem = std::make_shared<HookedMemory>();
  mem->on_read = [this] {
    Task urgent = make_task("inserted");
    world_->tasks.write([&](auto& l) { l.insert(l.begin(), urgent); });
  };
  memory_ = mem;
  add_director("d1", true, {"a1"});
  Task t = make_task("chosen");
  t.entity_id = "e1";
  add_task(t);
  auto o = make();
  pass(*o);
  EXPECT_EQ(task("chosen").status, TaskStatus::InProgress);
  EXPECT_EQ(task("inserted").status, TaskStatus::Queued);
  EXPECT_EQ(script_.calls(), std::vector<std::string>{"chosen"});
}

// Uses the real loop with its timer instead of single passes: start must not wait a full period
// before the first pass, and stop must leave nothing pending.
TEST_F(OrchestratorPassTest, StartRunsAPassAtOnceAndStopEndsTheLoop) {
  add_director("d1", true, {"a1"});
  add_task(make_task("t1"));
  asio::io_context io;
  auto o = make();
  o->start(io.get_executor());
  // Run until the first pass has taken the task: at once, well before the 15 s period would bring one.
  const auto before_the_period = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (task("t1").status != TaskStatus::InProgress &&
         std::chrono::steady_clock::now() < before_the_period) {
    // Runs in short slices so that the loop condition is looked at again between them.
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(task("t1").status, TaskStatus::InProgress);
  o->stop();
  // Needed in case the context has already stopped for lack of work; run_for would otherwise
  // return at once without handling what stop left to do.
  io.restart();
  // Returns as soon as nothing is left; a timer left behind would hold it until the bound.
  io.run_for(std::chrono::seconds(10));
  // True only if the context ran out of work. Had the time limit ended run_for, the context would
  // not count as stopped.
  EXPECT_TRUE(io.stopped()) << "the loop left no work behind after stop";
}

}  // namespace
}  // namespace qv::gateway::orchestrator
