// A restart of the real gateway while a coding-agent session runs: the program the dead process
// left behind is ended, the session is continued with its id, a run that never reported an id is
// released, and no task stays in progress.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "gateway/src/engine/run_recovery.hpp"
#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/tests/support/gateway_process.hpp"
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

fs::path data_dir(const fs::path& home) { return home / ".quorvessan-world"; }
fs::path snapshot_file(const fs::path& home) { return data_dir(home) / "control_state.json"; }

Task executor_task(std::string id) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.dept = "General";
  t.status = TaskStatus::InProgress;
  t.created_at = "2026-01-01T00:00:00+00:00";
  t.metadata = Json{{"executable", "true"}, {"autoRunAttempts", "1"}, {"activeRunId", "run-" + t.id}};
  return t;
}

ExternalAgentRun executor_run(const std::string& task_id, Json session, const fs::path& cwd) {
  ExternalAgentRun r;
  r.id = "run-" + task_id;
  r.workspaceId = "default";
  r.provider = "claude";
  r.prompt = "Build the page for " + task_id;
  r.cwd = cwd.string();
  r.status = "running";
  r.taskId = task_id;
  r.startedAt = "2026-01-01T00:00:00+00:00";
  r.metadata = Json{{"source", "task-executor"}};
  if (!session.is_null()) r.metadata["sessionId"] = session;
  return r;
}

const Task* find_task(const std::vector<Task>& tasks, std::string_view id) {
  for (const auto& t : tasks)
    if (t.id == id) return &t;
  return nullptr;
}
const ExternalAgentRun* find_run(const std::vector<ExternalAgentRun>& runs, std::string_view id) {
  for (const auto& r : runs)
    if (r.id == id) return &r;
  return nullptr;
}

// The fake's record once a run of it with a pid other than `not_pid` has written one.
ordered_json wait_for_record(const qv::test::FakeCliOnPath& fake, pid_t not_pid) {
  const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = fake.record("claude");
    if (r.is_object() && r.contains("pid") && r["pid"].get<pid_t>() != not_pid) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

std::string result_line(const std::string& text) {
  return ordered_json{{"type", "result"}, {"result", text}, {"session_id", "sess-7"}, {"num_turns", 1}}.dump() + "\n";
}

// Only a resumed session plays `steps` and is recorded; other runs (the gateway's probe of the
// program) answer a version and end.
void resumed_session(const qv::test::FakeCliOnPath& fake, ordered_json steps) {
  fake.set_scenario("claude", {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
                               {"cases", {{{"when_arg", "--resume"},
                                           {"record", fake.record_path("claude")},
                                           {"steps", std::move(steps)}}}}});
}

TEST(RunRecoveryRestart, KilledMidSessionResumesWithItsIdAndLeavesNothingBehind) {
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  resumed_session(fake, {{{"out", R"({"type":"system","session_id":"sess-7"})" "\n"}}, {{"hang", true}}});
  {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->tasks.write([](auto& v) { v = {executor_task("t-resume"), executor_task("t-blank")}; });
    world->external_agent_runs.write([&](auto& v) {
      v = {executor_run("t-resume", "sess-7", work.path()), executor_run("t-blank", "  ", work.path())};
    });
    fs::create_directories(data_dir(home.path()));
    std::ofstream(snapshot_file(home.path())) << json::to_json_pretty(qv::test::run_coro(world->snapshot()));
  }

  pid_t first = -1;
  {
    GatewayProcess gw({.home = home.path()});
    const auto record = wait_for_record(fake, -1);
    ASSERT_FALSE(record.is_null()) << gw.output();
    first = record["pid"].get<pid_t>();
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  // Its own process group outlives the gateway's kill.
  ASSERT_FALSE(qv::test::process_dead(first));
  struct EndAtExit {
    pid_t pid;
    ~EndAtExit() { ::kill(pid, SIGKILL); }  // should the gateway have missed it
  } leftover{first};

  resumed_session(fake, {{{"out", result_line("Page built.\nTASK_STATUS: done")}}});
  auto gw = GatewayProcess::start({.home = home.path()});
  EXPECT_TRUE(qv::test::dies_soon(first)) << gw.output();
  const auto record = wait_for_record(fake, first);
  ASSERT_FALSE(record.is_null()) << gw.output();
  std::vector<std::string> argv(record["argv"].begin(), record["argv"].end());
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), "sess-7");
  EXPECT_EQ(argv.back(),
            std::string(kResumePreamble) + "\n\nThe original task was:\nBuild the page for t-resume");
  EXPECT_EQ(record["cwd"], work.path().string());

  // The task's row is written through when the resumed session's outcome is applied.
  BlockingPools pools;
  {
    auto db = memory::open_database("file://" + (data_dir(home.path()) / "db").string(), pools.io());
    ASSERT_TRUE(db) << db.error().joined();
    TaskStore store(*db);
    const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      auto rows = qv::test::run_coro(store.list_all());
      const Task* t = rows ? find_task(*rows, "t-resume") : nullptr;
      done = t && t->status == TaskStatus::Completed;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done) << gw.output();
  }
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_TRUE(qv::test::dies_soon(record["pid"].get<pid_t>()));

  auto snap = json::from_json<ControlStateSnapshot>(qv::test::read_text_file(snapshot_file(home.path())));
  ASSERT_TRUE(snap) << snap.error().joined();
  for (const auto& t : snap->tasks) EXPECT_NE(t.status, TaskStatus::InProgress) << t.id;

  const ExternalAgentRun* resumed = find_run(snap->external_agent_runs, "run-t-resume");
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(resumed->status, "completed");
  EXPECT_EQ(resumed->output, "Page built.\nTASK_STATUS: done");

  const ExternalAgentRun* blank = find_run(snap->external_agent_runs, "run-t-blank");
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->status, "failed");
  EXPECT_EQ(blank->error, std::string(kReleasedRunError));
  const Task* released = find_task(snap->tasks, "t-blank");
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(released->status, TaskStatus::Queued);
  EXPECT_TRUE(meta_marker(*released, "nextAttemptAt").has_value());
}

// The task executor's own session is cut off by a kill, whether or not its run reached the disk: its
// program is ended at the next start all the same.
TEST(RunRecoveryRestart, KilledDuringTheExecutorsRunLeavesNoProcessAndNoTaskInProgress) {
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  auto session = [&](ordered_json steps) {
    fake.set_scenario("claude", {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
                                 {"cases", {{{"when_arg", "--dangerously-skip-permissions"},
                                             {"record", fake.record_path("claude")},
                                             {"steps", std::move(steps)}}}}});
  };
  session({{{"out", R"({"type":"system","session_id":"sess-9"})" "\n"}}, {{"hang", true}}});
  {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    Entity e;
    e.id = "e1";
    e.name = "Acme";
    e.status = "active";
    e.dept = "General";
    e.local_path = work.path().string();
    e.entity_runtime = EntityRuntimeConfig{};
    e.entity_runtime->automation_mode = AutomationMode::AutoRun;
    world->entities.write([&](auto& v) { v.push_back(e); });
    Task t;
    t.id = "t-run";
    t.title = "Add the greeting file";
    t.dept = "General";
    t.status = TaskStatus::Queued;
    t.entity_id = "e1";
    t.created_at = "2026-01-01T00:00:00+00:00";
    t.metadata = Json{{"executable", true}};
    world->tasks.write([&](auto& v) { v = {t}; });
    fs::create_directories(data_dir(home.path()));
    std::ofstream(snapshot_file(home.path())) << json::to_json_pretty(qv::test::run_coro(world->snapshot()));
  }

  pid_t first = -1;
  {
    GatewayProcess gw({.home = home.path()});
    const auto record = wait_for_record(fake, -1);
    ASSERT_FALSE(record.is_null()) << gw.output();
    first = record["pid"].get<pid_t>();
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_FALSE(qv::test::process_dead(first));
  struct EndAtExit {
    pid_t pid;
    ~EndAtExit() { ::kill(pid, SIGKILL); }
  } leftover{first};

  session({{{"out", result_line("Greeting added.\nTASK_STATUS: done")}}});
  auto gw = GatewayProcess::start({.home = home.path()});
  EXPECT_TRUE(qv::test::dies_soon(first)) << gw.output();
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  // Whatever the new process ran meanwhile ended with it.
  const auto last = fake.record("claude");
  if (last.is_object() && last["pid"].get<pid_t>() != first) {
    EXPECT_TRUE(qv::test::dies_soon(last["pid"].get<pid_t>()));
  }
}

// Every program carrying the run marker with this HOME is ended; no other.
TEST(RunRecoveryLeftovers, EndsOnlyTheMarkedProgramsOfThisHome) {
  qv::test::TempDir proc;
  qv::test::FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", {{"steps", {{{"hang", true}}}}});
  struct Child {
    std::string env;
    bool ended;
    pid_t pid = -1;
  };
  const std::string marker = std::string(kAgentRunVariable) + "=";
  std::vector<Child> children = {{marker + "run-a" + '\0' + "HOME=/home/me" + '\0', true},
                                 {"HOME=/home/me" + std::string(1, '\0') + marker + "run-b", true},
                                 {marker + "run-a" + '\0' + "HOME=/home/other" + '\0', false},
                                 {"HOME=/home/me" + std::string(1, '\0') + "PATH=/bin", false}};
  for (auto& c : children) {
    c.pid = ::fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
      ::setpgid(0, 0);
      ::execl(fake.program("claude").c_str(), "claude", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A stand-in /proc entry with the environment the session runner gives its program.
    fs::create_directories(proc.path() / std::to_string(c.pid));
    std::ofstream(proc.path() / std::to_string(c.pid) / "environ", std::ios::binary) << c.env;
  }
  fs::create_directories(proc.path() / "self");
  EXPECT_EQ(end_leftover_sessions("/home/me", proc.path()), 2u);
  EXPECT_EQ(end_leftover_sessions("", proc.path()), 0u);
  for (auto& c : children) {
    SCOPED_TRACE(c.env);
    if (c.ended) {
      int status = 0;
      ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_EQ(::waitpid(c.pid, nullptr, WNOHANG), 0) << "still running";
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace qv::gateway
