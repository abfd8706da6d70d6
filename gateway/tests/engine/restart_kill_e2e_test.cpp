// The real gateway killed (SIGKILL) at the moments a restart must survive, with a fake `claude` on
// PATH: right after a run ended, between a task's row and its run's record, during a mission beat
// that resumes a session, and during a resumed run. After the restart no finished task is reopened,
// no task is left queued where the executor never picks it, a mission has one session at a time, and
// a resumed task is not one the watchdog will fail while its session still has time.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "gateway/src/engine/run_recovery.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/recovery.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::GatewayOptions;
using test::GatewayProcess;

constexpr const char* kCreated = "2026-01-01T00:00:00+00:00";

// The snapshot shares its folder with the `db` path that task_row opens; a restart has to
// reconcile the two.
fs::path snapshot_file(const fs::path& home) { return home / ".quorvessan-world" / "control_state.json"; }

// What the paths of one case are.
struct Paths {
  fs::path home;
  fs::path work;     // the entity's project folder, where every session runs
  fs::path journal;  // one line per session the fake started: "<life> <kind>"
};

// Used both in the seeded world and in executor_picks_again, so the selection check judges a task
// against the same AutoRun entity the gateway had.
Entity project_entity(const fs::path& work) {
  Entity e;
  e.id = "e1";
  e.name = "Acme";
  e.status = "active";
  e.dept = "General";
  e.local_path = work.string();
  e.entity_runtime = EntityRuntimeConfig{};
  e.entity_runtime->automation_mode = AutomationMode::AutoRun;
  return e;
}

Task executor_task(std::string id, TaskStatus status, Json metadata) {
  Task t;
  t.id = std::move(id);
  t.title = "Add the greeting file";
  t.dept = "General";
  t.status = status;
  t.entity_id = "e1";
  t.created_at = kCreated;
  // Added to whatever keys the caller gives, so a case lists just the run bookkeeping it is about.
  metadata["executable"] = true;
  t.metadata = std::move(metadata);
  return t;
}

// The task id is written twice, as the field and inside the metadata, and the two must agree;
// hence it is copied while the session id is moved.
ExternalAgentRun executor_run(std::string id, std::string task_id, std::string session, const fs::path& work) {
  ExternalAgentRun r;
  r.id = std::move(id);
  r.workspaceId = "default";
  r.entityId = "e1";
  r.provider = "claude";
  r.prompt = "Add the greeting file";
  r.cwd = work.string();
  r.status = "running";
  r.taskId = task_id;
  r.startedAt = kCreated;
  r.metadata = Json{{"source", "task-executor"}, {"taskId", task_id}, {"sessionId", std::move(session)}};
  return r;
}

// Each list replaces what the fresh world held. Runs and missions default to empty, which is how a
// case seeds a task whose run has no record.
std::shared_ptr<ControlState> world_with(const Paths& p, std::vector<Task> tasks, std::vector<ExternalAgentRun> runs = {},
                                         std::vector<Mission> missions = {}) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](auto& v) { v = {project_entity(p.work)}; });
  world->tasks.write([&](auto& v) { v = std::move(tasks); });
  world->external_agent_runs.write([&](auto& v) { v = std::move(runs); });
  world->missions.write([&](auto& v) { v = std::move(missions); });
  return world;
}

// The session the fake plays in one life of the gateway: it notes itself in the journal, then plays
// `steps`. A session that resumes (--resume) and a fresh one note different kinds; the gateway's probe
// of the program (--version) answers and is not noted.
ordered_json sessions(const Paths& p, const std::string& life, ordered_json resumed, ordered_json fresh) {
  auto noted = [&](const std::string& kind, ordered_json steps) {
    ordered_json all = ordered_json::array();
    // The note is the session's first step, so a session that hangs or is killed afterwards still
    // counts. Both lives append to the same file: life "first" and kind "resume" add the line
    // "first resume".
    all.push_back({{"sh", "echo '" + life + " " + kind + "' >> '" + p.journal.string() + "'"}});
    for (auto& s : steps) all.push_back(std::move(s));
    return all;
  };
  return {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
          {"cases",
           {{{"when_arg", "--resume"}, {"steps", noted("resume", std::move(resumed))}},
            {{"when_arg", "--dangerously-skip-permissions"}, {"steps", noted("fresh", std::move(fresh))}}}}};
}

// One event per output line. dump() escapes line breaks inside strings, so a result such as
// "Added.\nTASK_STATUS: done" still leaves as a single line.
ordered_json line(const ordered_json& event) { return {{"out", event.dump() + "\n"}}; }
// The event that reports the session id ahead of any result, which lets a case kill the gateway
// when the id is known but the work is not done.
ordered_json system_line(const std::string& session) {
  return line({{"type", "system"}, {"subtype", "init"}, {"session_id", session}});
}
ordered_json result_line(const std::string& text, const std::string& session) {
  return line({{"type", "result"}, {"subtype", "success"}, {"result", text}, {"session_id", session},
               {"num_turns", 1}, {"total_cost_usd", 0.01}});
}
// Keeps a session from ending by itself, so that a kill or a stop falls while it is still running.
const ordered_json kHang = {{"hang", true}};

// A journal that does not exist yet reads as empty, so "no session was started" needs no special
// case.
std::vector<std::string> journal_lines(const Paths& p) {
  std::ifstream in(p.journal);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
size_t journal_count(const Paths& p, const std::string& entry) {
  size_t n = 0;
  // Whole lines are compared, so "second resume" counts neither the first life's sessions nor the
  // fresh ones.
  for (const auto& l : journal_lines(p)) n += l == entry;
  return n;
}

// The condition is called many times, so it has to be repeatable. It uses the steady clock, which
// changes to the system time do not disturb.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

std::optional<ControlStateSnapshot> read_snapshot(const Paths& p) {
  auto snap = json::from_json<ControlStateSnapshot>(qv::test::read_text_file(snapshot_file(p.home)));
  // Text that does not parse counts as no snapshot, so the polling conditions simply try again.
  if (!snap) return std::nullopt;
  return std::move(*snap);
}

// The pointer leads into the caller's list and is good only while that list lives and is not
// changed.
template <typename T>
const T* by_id(const std::vector<T>& list, std::string_view id) {
  for (const auto& x : list)
    if (x.id == id) return &x;
  return nullptr;
}

// The task's row in the gateway's database, read beside the running gateway.
std::optional<Task> task_row(const Paths& p, const std::string& id) {
  // Opens its own connection on each call. The pools are declared first so that they outlive the
  // database and the store that use them; a failed open gives nothing, and the poll comes round
  // again.
  BlockingPools pools;
  auto db = memory::open_database("file://" + (p.home / ".quorvessan-world" / "db").string(), pools.io());
  if (!db) return std::nullopt;
  TaskStore store(*db);
  auto rows = qv::test::run_coro(store.list_all());
  if (!rows) return std::nullopt;
  const Task* t = by_id(*rows, id);
  return t ? std::optional<Task>(*t) : std::nullopt;
}

// Tells a key that is missing, "<absent>", from one that was cleared, "". Numbers in this metadata
// are kept as strings, so a count is compared with "3", not 3.
std::string meta(const Task& t, const char* key) {
  return t.metadata && t.metadata->is_object() ? t.metadata->value(key, std::string("<absent>")) : "<absent>";
}

// The executor takes the task again on its own: selectable at some time within the next hour.
bool executor_picks_again(const Task& t, const fs::path& work) {
  // The check looks at one instant, an hour ahead, by which time a shorter retry delay has run
  // out.
  const Timestamp later = std::chrono::system_clock::now() + std::chrono::minutes(60);
  return task_executor::selectable(t, project_entity(work), later);
}

// One moment of death as data. The test body seeds the home, optionally runs and kills a first
// life, starts a second, waits for `settled`, stops the gateway and then calls `check`. Members
// left null are allowed for the first life alone.
struct Case {
  // GoogleTest uses it as the parameter's name, so it must be unique and free of spaces and
  // punctuation.
  const char* label;  // the test's name
  const char* name;
  // Writes the home the first life starts from.
  std::function<void(const Paths&)> seed;
  // The fake's sessions and the moment to kill in the first life; no first life without `kill_when`.
  std::function<ordered_json(const Paths&)> first_sessions;
  // Polled while the gateway runs, so it reads from disk what the gateway or the fake has already
  // written.
  std::function<bool(const Paths&)> kill_when;
  // The fake's sessions after the restart, and what must hold before the gateway is stopped again.
  std::function<ordered_json(const Paths&)> second_sessions;
  // Polled like kill_when. A case that answers true at once has the gateway stopped right after
  // its start, so its check can rest only on what starting and stopping leave behind.
  std::function<bool(const Paths&)> settled;
  // Checked on the snapshot the second life left when it stopped.
  std::function<void(const Paths&, const ControlStateSnapshot&)> check;
};

std::vector<Case> cases() {
  return {
      {"RightAfterARunEnded",
       "killed within a second of a run's end: the completed task stays completed, the run is not resumed",
       [](const Paths& p) {
         test::write_world_snapshot(p.home, *world_with(p, {executor_task("t1", TaskStatus::Queued, Json::object())}));
       },
       [](const Paths& p) {
         // The resumed script should go unused here; it is given so that a wrong resume would show
         // up in the journal.
         return sessions(p, "first", {result_line("again", "s-1")},
                         {system_line("s-1"), {{"sleep_ms", 200}}, result_line("Added.\nTASK_STATUS: done", "s-1")});
       },
       [](const Paths& p) {
         // Watches the row, not the snapshot, so the kill comes as soon as the completion is in
         // the database, whether or not a snapshot has caught up with it.
         auto row = task_row(p, "t1");
         return row && row->status == TaskStatus::Completed;
       },
       [](const Paths& p) { return sessions(p, "second", {result_line("Redone.\nTASK_STATUS: done", "s-1")}, {}); },
       [](const Paths&) { return true; },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         const Task* t = by_id(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->status, TaskStatus::Completed);
         // The gateway's own text. "Redone." here would mean the second life had run the task
         // again.
         EXPECT_EQ(t->result, "Task completed.");
         ASSERT_EQ(snap.external_agent_runs.size(), 1u);
         EXPECT_EQ(snap.external_agent_runs[0].status, "completed");
         EXPECT_EQ(journal_lines(p), std::vector<std::string>{"first fresh"});
       }},

      {"TaskRowFinishedRunRecordLive",
       "task row finished, run record still running: the run is closed, never resumed",
       [](const Paths& p) {
         // The older half of the state: the snapshot has the task in progress and pointing at r1,
         // which is still running.
         Task running = executor_task("t1", TaskStatus::InProgress,
                                      Json{{"activeRunId", "r1"}, {"autoRunAttempts", "1"}, {"autoRunAttempted", kCreated}});
         test::write_world_snapshot(p.home, *world_with(p, {running}, {executor_run("r1", "t1", "s-1", p.work)}));
         // The row written at the run's end is newer than the snapshot that still holds the run live.
         fs::last_write_time(snapshot_file(p.home), fs::file_time_type::clock::now() - std::chrono::hours(1));
         BlockingPools pools;
         auto db = memory::open_database("file://" + (p.home / ".quorvessan-world" / "db").string(), pools.io());
         ASSERT_TRUE(db) << db.error().joined();
         TaskStore store(*db);
         // No gateway has run in this home yet, so the table has to be made before the row can be
         // written.
         ASSERT_TRUE(qv::test::run_coro(store.init_schema()));
         // The newer half: the same task completed, with activeRunId cleared and r1 moved to
         // lastRunId. The restart has to believe this row over the snapshot.
         Task done = executor_task("t1", TaskStatus::Completed,
                                   Json{{"activeRunId", ""}, {"lastRunId", "r1"}, {"autoRunAttempts", "1"},
                                        {"autoRunAttempted", kCreated}});
         done.result = "Added.";
         ASSERT_TRUE(qv::test::run_coro(store.upsert(done)));
       },
       nullptr, nullptr,
       [](const Paths& p) { return sessions(p, "second", {result_line("failed", "s-1")}, {}); },
       [](const Paths&) { return true; },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         const Task* t = by_id(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->status, TaskStatus::Completed);
         EXPECT_EQ(t->result, "Added.");
         const ExternalAgentRun* r = by_id(snap.external_agent_runs, "r1");
         ASSERT_NE(r, nullptr);
         // The run is closed as "stale", not "completed": the record itself never saw an end, even
         // though its task did.
         EXPECT_EQ(r->status, "stale");
         EXPECT_TRUE(journal_lines(p).empty());
       }},

      {"TaskRowInProgressRunNeverWritten",
       "task row in progress, its run never reached the disk: the task goes back to the executor",
       [](const Paths& p) {
         // No run is seeded, so activeRunId "r-lost" points at nothing and there is no session to
         // resume.
         Task running = executor_task("t1", TaskStatus::InProgress,
                                      Json{{"activeRunId", "r-lost"}, {"autoRunAttempts", "1"}, {"autoRunAttempted", kCreated}});
         test::write_world_snapshot(p.home, *world_with(p, {running}));
       },
       nullptr, nullptr,
       [](const Paths& p) { return sessions(p, "second", {}, {result_line("Added.\nTASK_STATUS: done", "s-2")}); },
       [](const Paths&) { return true; },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         const Task* t = by_id(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->status, TaskStatus::Queued);
         // Cleared, not removed: a missing key would read "<absent>". With these two emptied, the
         // task no longer looks taken by a run or just attempted.
         EXPECT_EQ(meta(*t, "activeRunId"), "");
         EXPECT_EQ(meta(*t, "autoRunAttempted"), "");
         EXPECT_TRUE(executor_picks_again(*t, p.work)) << t->metadata->dump();
       }},

      {"DuringABeatThatResumes",
       "killed during a beat that resumes a session: one session after the restart, the beat's",
       [](const Paths& p) {
         Mission m;
         m.id = "m1";
         m.entity_id = "e1";
         m.title = "Greeting site";
         m.status = MissionStatus::Active;
         m.priority = "medium";
         m.created_at = m.updated_at = kCreated;
         // Built by hand and not through executor_task, so it lacks the executable flag; it
         // belongs to the mission, tied by mission_id and by missionId in the metadata.
         Task engine;
         engine.id = "t-engine";
         engine.title = "Mission engine";
         engine.dept = "General";
         engine.status = TaskStatus::InProgress;
         engine.entity_id = "e1";
         engine.mission_id = "m1";
         engine.task_kind = "agent-session-beat";
         engine.created_at = kCreated;
         // The stored claudeSessionId is what makes the beat resume a session. beatCount starts at
         // 1, the base for the count checked at the end.
         engine.metadata = Json{{"missionId", "m1"},        {"cwd", p.work.string()}, {"beatIntervalMinutes", "240"},
                                {"claudeSessionId", "s-b"}, {"beatCount", "1"},       {"costUsd", "0"}};
         test::write_world_snapshot(p.home, *world_with(p, {engine}, {}, {m}));
       },
       [](const Paths& p) { return sessions(p, "first", {system_line("s-b"), kHang}, {system_line("s-x"), kHang}); },
       [](const Paths& p) { return journal_count(p, "first resume") == 1; },
       [](const Paths& p) {
         // The text after the dash, "went on", is what ends up as lastSummary, and `settled` waits
         // for it. A fresh session would hang and leave its own line in the journal.
         return sessions(p, "second", {system_line("s-b"), result_line("MISSION_STATUS: continuing — went on", "s-b")},
                         {system_line("s-y"), kHang});
       },
       [](const Paths& p) {
         auto snap = read_snapshot(p);
         const Task* t = snap ? by_id(snap->tasks, "t-engine") : nullptr;
         return t && meta(*t, "lastSummary") == "went on";
       },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         EXPECT_EQ(journal_lines(p), (std::vector<std::string>{"first resume", "second resume"}))
             << "one session per mission at a time";
         const Task* t = by_id(snap.tasks, "t-engine");
         ASSERT_NE(t, nullptr);
         // Seeded with 1, raised to 2 by the beat that was killed and to 3 by the one after the
         // restart.
         EXPECT_EQ(meta(*t, "beatCount"), "3") << "the cut-off beat and the one that went on";
         EXPECT_EQ(meta(*t, "activeRunId"), "");
         // Each beat has a record of its own, in the order they began: the first was cut off by
         // the kill, the second finished in the same session s-b.
         ASSERT_EQ(snap.external_agent_runs.size(), 2u);
         EXPECT_EQ(snap.external_agent_runs[0].status, "stale");
         EXPECT_EQ(snap.external_agent_runs[1].status, "completed");
         EXPECT_EQ(snap.external_agent_runs[1].metadata.value("sessionId", ""), "s-b");
       }},

      {"DuringARunWithItsSessionId",
       "killed during the executor's run once its session reported an id: that session is resumed",
       [](const Paths& p) {
         test::write_world_snapshot(p.home, *world_with(p, {executor_task("t1", TaskStatus::Queued, Json::object())}));
       },
       [](const Paths& p) { return sessions(p, "first", {system_line("s-9"), kHang}, {system_line("s-9"), kHang}); },
       [](const Paths& p) {
         // Killed as soon as the id is on disk, long before any periodic save.
         auto snap = read_snapshot(p);
         // A snapshot without the run, or with a run that has no session id yet, gives false and
         // the wait goes on.
         return snap && snap->external_agent_runs.size() == 1 &&
                snap->external_agent_runs[0].metadata.value("sessionId", "") == "s-9";
       },
       [](const Paths& p) { return sessions(p, "second", {system_line("s-9"), kHang}, {system_line("s-0"), kHang}); },
       [](const Paths& p) { return journal_count(p, "second resume") == 1; },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         // The second life continues s-9; a new session would have left "second fresh" instead.
         EXPECT_EQ(journal_lines(p), (std::vector<std::string>{"first fresh", "second resume"}));
         // Still one record: the executor's resumed run goes on under the record it had, where a
         // new attempt would have added another.
         ASSERT_EQ(snap.external_agent_runs.size(), 1u);
         EXPECT_NE(snap.external_agent_runs[0].status, "failed") << "resumed, not released";
       }},

      {"DuringAResumedRun",
       "killed during a resumed run: resumed once more, with the start it had",
       [](const Paths& p) {
         // Here the first life already has a run to resume, so the kill hits a session that was
         // itself resumed.
         Task running = executor_task("t1", TaskStatus::InProgress,
                                      Json{{"activeRunId", "r1"}, {"autoRunAttempts", "1"}, {"autoRunAttempted", kCreated}});
         test::write_world_snapshot(p.home, *world_with(p, {running}, {executor_run("r1", "t1", "s-1", p.work)}));
       },
       [](const Paths& p) { return sessions(p, "first", {system_line("s-1"), kHang}, {system_line("s-z"), kHang}); },
       [](const Paths& p) { return journal_count(p, "first resume") == 1; },
       [](const Paths& p) { return sessions(p, "second", {system_line("s-1"), kHang}, {system_line("s-z"), kHang}); },
       [](const Paths& p) {
         if (journal_count(p, "second resume") != 1) return false;
         // The restart's own decisions are on disk before the session goes on.
         auto snap = read_snapshot(p);
         const Task* t = snap ? by_id(snap->tasks, "t1") : nullptr;
         // Past this point the function returns true, so the expectations below are made once and
         // not on every poll.
         if (!t || t->status != TaskStatus::InProgress) return false;
         EXPECT_EQ(meta(*t, "startedAt"), "<absent>") << "no fresh start for the watchdog to measure";
         // The watchdog is tried on a separate world that holds just the saved tasks. The limit is
         // 900 seconds and the clock stands 960 ahead, so a start stamped at the restart would
         // already be over it.
         ControlState world;
         world.tasks.write([&](auto& v) { v = snap->tasks; });
         // The watchdog's look a quarter of an hour on, with the session's half-hour idle limit not spent.
         const ManualClock later(std::chrono::system_clock::now() + std::chrono::minutes(16));
         EXPECT_TRUE(detect_stuck_tasks(world, 900, later).empty());
         return true;
       },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         EXPECT_EQ(journal_count(p, "second resume"), 1u);
         EXPECT_EQ(journal_count(p, "second fresh"), 0u) << "no second session beside the resumed one";
         const Task* t = by_id(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         // The resumed session hangs without a result, so a completed task could not have come
         // from its work.
         EXPECT_NE(t->status, TaskStatus::Completed);
       }},
  };
}

// GoogleTest finds this by the argument's namespace, so it must stay beside Case; failures then
// show the sentence instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RestartKill : public ::testing::TestWithParam<Case> {};

TEST_P(RestartKill, NoTaskReopenedStuckOrRunTwice) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  // Symbolic links in the temporary path are resolved, so the seeded local_path and cwd are the
  // real directory a session runs in. The journal lies with the fake, outside the home under test.
  const Paths p{home.path(), fs::canonical(work.path()), fake.dir() / "journal"};
  c.seed(p);
  // A failed ASSERT inside a seed leaves only that lambda, so the test has to stop here itself.
  if (HasFatalFailure()) return;

  if (c.kill_when) {
    fake.set_scenario("claude", c.first_sessions(p));
    GatewayProcess gw({.home = p.home});
    ASSERT_TRUE(eventually([&] { return c.kill_when(p); })) << gw.output();
    // The status of a process ended by a signal, 128 + 9 = 137. Any other value means the gateway
    // was gone before the kill, and the case would prove nothing.
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }

  // Swapped in after the first gateway is dead, so its sessions cannot play the second life's
  // script. The home and the journal carry over unchanged.
  fake.set_scenario("claude", c.second_sessions(p));
  auto gw = GatewayProcess::start({.home = p.home});
  ASSERT_TRUE(eventually([&] { return c.settled(p); })) << gw.output();
  // An orderly stop with status 0 is required, because the snapshot read next is the one this stop
  // leaves.
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  auto snap = read_snapshot(p);
  ASSERT_TRUE(snap) << gw.output();
  c.check(p, *snap);
}

// Makes one test per case, named by its label, such as
// Moments/RestartKill.NoTaskReopenedStuckOrRunTwice/DuringAResumedRun.
INSTANTIATE_TEST_SUITE_P(Moments, RestartKill, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qv::gateway
