// A restart of the real gateway while a coding-agent session runs: the program ends with the killed
// process that ran it, the session is continued with its id, a run that never reported an id is
// released, and no task stays in progress. Then the gateway killed (SIGKILL) at the moments a restart
// must survive: right after a run ended, between a task's row and its run's record, during a mission
// beat that resumes a session, and during a resumed run. After the restart no finished task is
// reopened, no task is left queued where the executor never picks it, a mission has one session at a
// time, and a resumed task is not one the watchdog will fail while its session still has time.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/files.hpp"
#include "common/json/record.hpp"
#include "common/process.hpp"
#include "gateway/src/engine/evidence.hpp"
#include "gateway/src/engine/run_recovery.hpp"
#include "gateway/src/engine/session_runner.hpp"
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
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"
#include "tools/claude_permissions.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::GatewayOptions;
using test::GatewayProcess;

constexpr const char* kCreated = "2026-01-01T00:00:00+00:00";

fs::path data_dir(const fs::path& home) {
  return home / ".quorvessan-world";
}
fs::path snapshot_file(const fs::path& home) {
  return data_dir(home) / "control_state.json";
}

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
  r.metadata = Json{{"source", "task-executor"}, {"evidenceBaseline", nullptr}};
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
  return ordered_json{{"type", "result"}, {"result", text}, {"session_id", "sess-7"}, {"num_turns", 1}}
             .dump() +
         "\n";
}

// Only a resumed session plays `steps` and is recorded; other runs (the gateway's probe of the
// program) answer a version and end.
void resumed_session(const qv::test::FakeCliOnPath& fake, ordered_json steps) {
  fake.set_scenario(
      "claude",
      {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
       {"cases",
        {{{"when_arg", "--resume"}, {"record", fake.record_path("claude")}, {"steps", std::move(steps)}}}}});
}

TEST(RunRecoveryRestart, KilledMidSessionResumesWithItsIdAndLeavesNothingBehind) {
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  // The mark is made once the session line is in the pipe: a gateway killed before that would leave the
  // program to die of the closed pipe, and then nothing would be left for the restart to end.
  qv::test::TempDir marks;
  const fs::path written = marks.path() / "session-line-written";
  resumed_session(fake, {{{"out", R"({"type":"system","session_id":"sess-7"})"
                                  "\n"}},
                         {{"sh", "touch '" + written.string() + "'"}},
                         {{"hang", true}}});
  {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->tasks.write([](auto& v) { v = {executor_task("t-resume"), executor_task("t-blank")}; });
    world->external_agent_runs.rewrite_all([&](auto& v) {
      v = {executor_run("t-resume", "sess-7", work.path()), executor_run("t-blank", "  ", work.path())};
    });
    fs::create_directories(data_dir(home.path()));
    test::configure_claude_for_root(home.path());
    std::ofstream(snapshot_file(home.path())) << json::to_json_pretty(qv::test::run_coro(world->snapshot()));
  }

  pid_t first = -1;
  {
    GatewayProcess gw({.home = home.path()});
    const auto record = wait_for_record(fake, -1);
    ASSERT_FALSE(record.is_null()) << gw.output();
    first = record["pid"].get<pid_t>();
    const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
    while (!fs::exists(written) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(written)) << gw.output();
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  struct EndAtExit {
    pid_t pid;
    ~EndAtExit() { ::kill(pid, SIGKILL); }  // should the gateway have missed it
  } leftover{first};
  // In a process group of its own, it ends with the gateway all the same: its keeper ends it.
  EXPECT_TRUE(qv::test::dies_soon(first));

  resumed_session(fake, {{{"out", result_line("Page built.\nTASK_STATUS: done")}}});
  auto gw = GatewayProcess::start({.home = home.path()});
  const auto record = wait_for_record(fake, first);
  ASSERT_FALSE(record.is_null()) << gw.output();
  std::vector<std::string> argv(record["argv"].begin(), record["argv"].end());
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), "sess-7");
  EXPECT_EQ(record["stdin"],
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
  snap = test::with_saved_world(std::move(*snap), home.path());
  ASSERT_FALSE(snap->tasks.empty());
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

// The gateway stopped mid-session (killed, or told to stop), and while it is down the run's folder is
// turned into a link to a hidden folder of the home: the next start judges the folder as it is now and
// does not resume the session there.
TEST(RunRecoveryRestart, ARunWhoseFolderBecameALinkOutsideIsNotResumed) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
    qv::test::FakeCliOnPath fake({"claude"});
    qv::test::TempDir home;
    qv::test::TempDir work;
    const fs::path folder = fs::canonical(work.path()) / "site";
    const fs::path hidden = fs::canonical(home.path()) / ".private";
    fs::create_directories(folder);
    fs::create_directories(hidden);
    resumed_session(fake, {{{"out", R"({"type":"system","session_id":"sess-7"})"
                                    "\n"}},
                           {{"hang", true}}});
    {
      auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
      world->tasks.write([](auto& v) { v = {executor_task("t-moved")}; });
      world->external_agent_runs.rewrite_all(
          [&](auto& v) { v = {executor_run("t-moved", "sess-7", folder)}; });
      fs::create_directories(data_dir(home.path()));
      test::configure_claude_for_root(home.path());
      std::ofstream(snapshot_file(home.path()))
          << json::to_json_pretty(qv::test::run_coro(world->snapshot()));
    }
    pid_t first = -1;
    long long first_start = 0;
    {
      GatewayProcess gw({.home = home.path()});
      const auto record = wait_for_record(fake, -1);
      ASSERT_FALSE(record.is_null()) << gw.output();
      first = record["pid"].get<pid_t>();
      first_start = record.value("start", 0LL);
      gw.stop(signal);
    }
    struct EndAtExit {
      pid_t pid;
      ~EndAtExit() { ::kill(pid, SIGKILL); }
    } leftover{first};
    fs::rename(folder, work.path() / "site-before");
    fs::create_directory_symlink(hidden, folder);

    resumed_session(fake, {{{"out", result_line("Done.\nTASK_STATUS: done")}}});
    {
      auto gw = GatewayProcess::start({.home = home.path()});
      EXPECT_TRUE(qv::test::dies_soon(first)) << gw.output();
      ASSERT_EQ(gw.stop(), 0) << gw.output();
    }
    const auto last = fake.record("claude");
    ASSERT_TRUE(last.is_object());
    // The record of the first run still: its start time is its own.
    EXPECT_EQ(last.value("start", 0LL), first_start) << "the session was resumed in " << last["cwd"];
    auto snap = json::from_json<ControlStateSnapshot>(qv::test::read_text_file(snapshot_file(home.path())));
    ASSERT_TRUE(snap) << snap.error().joined();
    snap = test::with_saved_world(std::move(*snap), home.path());
    const ExternalAgentRun* run = find_run(snap->external_agent_runs, "run-t-moved");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->status, "failed");
    EXPECT_TRUE(run->error.value_or("").starts_with(kNotResumedPrefix)) << run->error.value_or("");
    const Task* task = find_task(snap->tasks, "t-moved");
    ASSERT_NE(task, nullptr);
    EXPECT_NE(task->status, TaskStatus::InProgress);
  }
}

// The task executor's own session is cut off by a kill, whether or not its run reached the disk: its
// program ends with the gateway all the same.
TEST(RunRecoveryRestart, KilledDuringTheExecutorsRunLeavesNoProcessAndNoTaskInProgress) {
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  auto session = [&](ordered_json steps) {
    fake.set_scenario("claude", {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
                                 {"cases",
                                  {{{"when_arg", "stream-json"},
                                    {"record", fake.record_path("claude")},
                                    {"steps", std::move(steps)}}}}});
  };
  qv::test::TempDir marks;
  const fs::path written = marks.path() / "session-line-written";  // as in the test above
  session({{{"out", R"({"type":"system","session_id":"sess-9"})"
                    "\n"}},
           {{"sh", "touch '" + written.string() + "'"}},
           {{"hang", true}}});
  {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([&](auto& v) { v.push_back(test::auto_run_project_entity(work.path())); });
    world->tasks.write(
        [&](auto& v) { v = {test::queued_executable_task("t-run", "Add the greeting file")}; });
    fs::create_directories(data_dir(home.path()));
    test::configure_claude_for_root(home.path());
    std::ofstream(snapshot_file(home.path())) << json::to_json_pretty(qv::test::run_coro(world->snapshot()));
  }

  pid_t first = -1;
  {
    GatewayProcess gw({.home = home.path()});
    const auto record = wait_for_record(fake, -1);
    ASSERT_FALSE(record.is_null()) << gw.output();
    first = record["pid"].get<pid_t>();
    const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
    while (!fs::exists(written) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(written)) << gw.output();
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  struct EndAtExit {
    pid_t pid;
    ~EndAtExit() { ::kill(pid, SIGKILL); }
  } leftover{first};
  EXPECT_TRUE(qv::test::dies_soon(first));

  session({{{"out", result_line("Greeting added.\nTASK_STATUS: done")}}});
  auto gw = GatewayProcess::start({.home = home.path()});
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

// What the paths of one case are.
struct Paths {
  fs::path home;
  fs::path work;     // the entity's project folder, where every session runs
  fs::path journal;  // one line per session the fake started: "<life> <kind>"
};

// A task of the executor on the entity of project_entity.
Task entity_task(std::string id, TaskStatus status, Json metadata) {
  Task t;
  t.id = std::move(id);
  t.title = "Add the greeting file";
  t.dept = "General";
  t.status = status;
  t.entity_id = "e1";
  t.created_at = kCreated;
  metadata["executable"] = true;
  t.metadata = std::move(metadata);
  return t;
}

std::shared_ptr<ControlState> world_with(const Paths& p, std::vector<Task> tasks,
                                         std::vector<ExternalAgentRun> runs = {},
                                         std::vector<Mission> missions = {}) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](auto& v) { v = {test::auto_run_project_entity(p.work)}; });
  world->tasks.write([&](auto& v) { v = std::move(tasks); });
  world->external_agent_runs.rewrite_all([&](auto& v) { v = std::move(runs); });
  world->missions.write([&](auto& v) { v = std::move(missions); });
  return world;
}

// The session the fake plays in one life of the gateway: it notes itself in the journal, then plays
// `steps`. A session that resumes (--resume) and a fresh one note different kinds; the gateway's probe
// of the program (--version) answers and is not noted.
ordered_json sessions(const Paths& p, const std::string& life, ordered_json resumed, ordered_json fresh) {
  auto noted = [&](const std::string& kind, ordered_json steps) {
    ordered_json all = ordered_json::array();
    all.push_back({{"sh", "echo '" + life + " " + kind + "' >> '" + p.journal.string() + "'"}});
    for (auto& s : steps) all.push_back(std::move(s));
    return all;
  };
  return {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
          {"cases",
           {{{"when_arg", "--resume"}, {"steps", noted("resume", std::move(resumed))}},
            {{"when_arg", "stream-json"}, {"steps", noted("fresh", std::move(fresh))}}}}};
}

ordered_json line(const ordered_json& event) {
  return {{"out", event.dump() + "\n"}};
}
ordered_json system_line(const std::string& session) {
  return line({{"type", "system"}, {"subtype", "init"}, {"session_id", session}});
}
ordered_json result_event(const std::string& text, const std::string& session) {
  return line({{"type", "result"},
               {"subtype", "success"},
               {"result", text},
               {"session_id", session},
               {"num_turns", 1},
               {"total_cost_usd", 0.01}});
}
const ordered_json kHang = {{"hang", true}};

// `sessions` whose runs record what they saw (argv, stdin, ...) in files of the fake's folder, the
// resumed run in "<life>-resume.json", the fresh one in "<life>-fresh.json"; a resume answered as the
// program answers one it holds no conversation for when `resume_exit` is 1.
ordered_json recorded_sessions(const Paths& p, const std::string& life, ordered_json resumed,
                               ordered_json fresh, int resume_exit = 0) {
  ordered_json all = sessions(p, life, std::move(resumed), std::move(fresh));
  all["cases"][0]["record"] = (p.journal.parent_path() / (life + "-resume.json")).string();
  all["cases"][0]["exit"] = resume_exit;
  all["cases"][1]["record"] = (p.journal.parent_path() / (life + "-fresh.json")).string();
  return all;
}
// The value after `flag` in what a run of `recorded_sessions` recorded; empty when absent.
// A home whose active mission "m1" has its engine task in progress, with the engine's `metadata`.
void write_beat_world(const Paths& p, Json metadata) {
  Mission m;
  m.id = "m1";
  m.entity_id = "e1";
  m.title = "Greeting site";
  m.status = MissionStatus::Active;
  m.priority = "medium";
  m.created_at = m.updated_at = kCreated;
  Task engine;
  engine.id = "t-engine";
  engine.title = "Mission engine";
  engine.dept = "General";
  engine.status = TaskStatus::InProgress;
  engine.entity_id = "e1";
  engine.mission_id = "m1";
  engine.task_kind = "agent-session-beat";
  engine.created_at = kCreated;
  engine.metadata = std::move(metadata);
  test::write_world_snapshot(p.home, *world_with(p, {engine}, {}, {m}));
}

std::string recorded_arg(const Paths& p, const std::string& file, const std::string& flag) {
  const auto record =
      ordered_json::parse(qv::test::read_text_file(p.journal.parent_path() / file), nullptr, false);
  if (!record.is_object()) return "";
  const auto& argv = record["argv"];
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1].get<std::string>();
  return "";
}
ordered_json no_conversation(const std::string& session) {
  return qv::test::claude_no_conversation_steps(session);
}

std::vector<std::string> journal_lines(const Paths& p) {
  std::ifstream in(p.journal);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
size_t journal_count(const Paths& p, const std::string& entry) {
  size_t n = 0;
  for (const auto& l : journal_lines(p)) n += l == entry;
  return n;
}

using qv::test::eventually;

// The snapshot file with the tasks a start reads (the task table's, which keeps them).
std::optional<ControlStateSnapshot> read_snapshot(const Paths& p) {
  auto snap = json::from_json<ControlStateSnapshot>(qv::test::read_text_file(snapshot_file(p.home)));
  if (!snap) return std::nullopt;
  return test::with_saved_world(std::move(*snap), p.home);
}

// The snapshot record in the gateway's database, read beside the running gateway: the copy a start
// loads first (the file is written before it).
std::optional<ControlStateSnapshot> read_snapshot_record(const Paths& p) {
  BlockingPools pools;
  auto db = memory::open_database("file://" + (p.home / ".quorvessan-world" / "db").string(), pools.io());
  if (!db) return std::nullopt;
  auto rows = qv::test::run_coro((*db)->query("SELECT data FROM control_snapshots WHERE id = 'main'"));
  if (!rows || rows->empty() || !(*rows)[0].text(0)) return std::nullopt;
  auto snap = json::from_json<ControlStateSnapshot>(*(*rows)[0].text(0));
  if (!snap) return std::nullopt;
  return test::with_saved_world(std::move(*snap), p.home);
}

// The task's row in the gateway's database, read beside the running gateway.
std::optional<Task> task_row(const Paths& p, const std::string& id) {
  BlockingPools pools;
  auto db = memory::open_database("file://" + (p.home / ".quorvessan-world" / "db").string(), pools.io());
  if (!db) return std::nullopt;
  TaskStore store(*db);
  auto rows = qv::test::run_coro(store.list_all());
  if (!rows) return std::nullopt;
  const Task* t = find_task(*rows, id);
  return t ? std::optional<Task>(*t) : std::nullopt;
}

std::string meta(const Task& t, const char* key) {
  return t.metadata && t.metadata->is_object() ? t.metadata->value(key, std::string("<absent>")) : "<absent>";
}

// The executor takes the task again on its own: selectable at some time within the next hour.
bool executor_picks_again(const Task& t, const fs::path& work) {
  const Timestamp later = std::chrono::system_clock::now() + std::chrono::minutes(60);
  return task_executor::selectable(t, test::auto_run_project_entity(work), later);
}

struct Case {
  const char* label;  // the test's name
  const char* name;
  // Writes the home the first life starts from.
  std::function<void(const Paths&)> seed;
  // The fake's sessions and the moment to kill in the first life; no first life without `kill_when`.
  std::function<ordered_json(const Paths&)> first_sessions;
  std::function<bool(const Paths&)> kill_when;
  // The fake's sessions after the restart, and what must hold before the gateway is stopped again.
  std::function<ordered_json(const Paths&)> second_sessions;
  std::function<bool(const Paths&)> settled;
  // Checked on the snapshot the second life left when it stopped.
  std::function<void(const Paths&, const ControlStateSnapshot&)> check;
};

std::vector<Case> cases() {
  return {
      {"RightAfterARunEnded",
       "killed within a second of a run's end: the completed task stays completed, the run is not resumed",
       [](const Paths& p) {
         test::write_world_snapshot(p.home,
                                    *world_with(p, {entity_task("t1", TaskStatus::Queued, Json::object())}));
       },
       [](const Paths& p) {
         return sessions(
             p, "first", {result_event("again", "s-1")},
             {system_line("s-1"), {{"sleep_ms", 200}}, result_event("Added.\nTASK_STATUS: done", "s-1")});
       },
       [](const Paths& p) {
         auto row = task_row(p, "t1");
         return row && row->status == TaskStatus::Completed;
       },
       [](const Paths& p) {
         return sessions(p, "second", {result_event("Redone.\nTASK_STATUS: done", "s-1")}, {});
       },
       [](const Paths&) { return true; },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         const Task* t = find_task(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->status, TaskStatus::Completed);
         EXPECT_EQ(t->result, "Task completed.");
         ASSERT_EQ(snap.external_agent_runs.size(), 1u);
         EXPECT_EQ(snap.external_agent_runs[0].status, "completed");
         EXPECT_EQ(journal_lines(p), std::vector<std::string>{"first fresh"});
       }},

      {"TaskRowFinishedRunRecordLive",
       "task row finished, run record still running: the run is closed, never resumed",
       [](const Paths& p) {
         Task running = entity_task(
             "t1", TaskStatus::InProgress,
             Json{{"activeRunId", "run-t1"}, {"autoRunAttempts", "1"}, {"autoRunAttempted", kCreated}});
         test::write_world_snapshot(p.home, *world_with(p, {running}, {executor_run("t1", "s-1", p.work)}));
         // The row written at the run's end is newer than the snapshot that still holds the run live.
         fs::last_write_time(snapshot_file(p.home), fs::file_time_type::clock::now() - std::chrono::hours(1));
         BlockingPools pools;
         auto db =
             memory::open_database("file://" + (p.home / ".quorvessan-world" / "db").string(), pools.io());
         ASSERT_TRUE(db) << db.error().joined();
         TaskStore store(*db);
         ASSERT_TRUE(qv::test::run_coro(store.init_schema()));
         Task done = entity_task("t1", TaskStatus::Completed,
                                 Json{{"activeRunId", ""},
                                      {"lastRunId", "run-t1"},
                                      {"autoRunAttempts", "1"},
                                      {"autoRunAttempted", kCreated}});
         done.result = "Added.";
         ASSERT_TRUE(qv::test::run_coro(store.upsert(done)));
       },
       nullptr, nullptr,
       [](const Paths& p) { return sessions(p, "second", {result_event("failed", "s-1")}, {}); },
       [](const Paths&) { return true; },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         const Task* t = find_task(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->status, TaskStatus::Completed);
         EXPECT_EQ(t->result, "Added.");
         const ExternalAgentRun* r = find_run(snap.external_agent_runs, "run-t1");
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->status, "stale");
         EXPECT_TRUE(journal_lines(p).empty());
       }},

      {"TaskRowInProgressRunNeverWritten",
       "task row in progress, its run never reached the disk: the task goes back to the executor",
       [](const Paths& p) {
         Task running = entity_task(
             "t1", TaskStatus::InProgress,
             Json{{"activeRunId", "r-lost"}, {"autoRunAttempts", "1"}, {"autoRunAttempted", kCreated}});
         test::write_world_snapshot(p.home, *world_with(p, {running}));
       },
       nullptr, nullptr,
       [](const Paths& p) {
         return sessions(p, "second", {}, {result_event("Added.\nTASK_STATUS: done", "s-2")});
       },
       [](const Paths&) { return true; },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         const Task* t = find_task(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->status, TaskStatus::Queued);
         EXPECT_EQ(meta(*t, "activeRunId"), "");
         EXPECT_EQ(meta(*t, "autoRunAttempted"), "");
         EXPECT_TRUE(executor_picks_again(*t, p.work)) << t->metadata->dump();
       }},

      {"DuringABeatThatResumes",
       "killed during a beat that resumes a session: one session after the restart, the beat's",
       [](const Paths& p) {
         write_beat_world(p, Json{{"missionId", "m1"},
                                  {"cwd", p.work.string()},
                                  {"beatIntervalMinutes", "240"},
                                  {"claudeSessionId", "s-b"},
                                  {"beatCount", "1"},
                                  {"costUsd", "0"}});
       },
       [](const Paths& p) {
         return sessions(p, "first", {system_line("s-b"), kHang}, {system_line("s-x"), kHang});
       },
       [](const Paths& p) { return journal_count(p, "first resume") == 1; },
       [](const Paths& p) {
         return sessions(p, "second",
                         {system_line("s-b"), result_event("MISSION_STATUS: continuing — went on", "s-b")},
                         {system_line("s-y"), kHang});
       },
       [](const Paths& p) {
         auto snap = read_snapshot(p);
         const Task* t = snap ? find_task(snap->tasks, "t-engine") : nullptr;
         return t && meta(*t, "lastSummary") == "went on";
       },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         EXPECT_EQ(journal_lines(p), (std::vector<std::string>{"first resume", "second resume"}))
             << "one session per mission at a time";
         const Task* t = find_task(snap.tasks, "t-engine");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(meta(*t, "beatCount"), "3") << "the cut-off beat and the one that went on";
         EXPECT_EQ(meta(*t, "activeRunId"), "");
         ASSERT_EQ(snap.external_agent_runs.size(), 2u);
         EXPECT_EQ(snap.external_agent_runs[0].status, "stale");
         EXPECT_EQ(snap.external_agent_runs[1].status, "completed");
         EXPECT_EQ(snap.external_agent_runs[1].metadata.value("sessionId", ""), "s-b");
       }},

      {"DuringARunWithItsSessionId",
       "killed during the executor's run once its session reported an id: that session is resumed",
       [](const Paths& p) {
         test::write_world_snapshot(p.home,
                                    *world_with(p, {entity_task("t1", TaskStatus::Queued, Json::object())}));
       },
       [](const Paths& p) {
         return sessions(p, "first", {system_line("s-9"), kHang}, {system_line("s-9"), kHang});
       },
       [](const Paths& p) {
         // Killed as soon as the id is on disk, long before any periodic save.
         auto snap = read_snapshot_record(p);
         return snap && snap->external_agent_runs.size() == 1 &&
                snap->external_agent_runs[0].metadata.value("sessionId", "") == "s-9";
       },
       [](const Paths& p) {
         return sessions(p, "second", {system_line("s-9"), kHang}, {system_line("s-0"), kHang});
       },
       [](const Paths& p) { return journal_count(p, "second resume") == 1; },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         EXPECT_EQ(journal_lines(p), (std::vector<std::string>{"first fresh", "second resume"}));
         ASSERT_EQ(snap.external_agent_runs.size(), 1u);
         EXPECT_NE(snap.external_agent_runs[0].status, "failed") << "resumed, not released";
       }},

      {"BeforeTheProgramSaidAnything",
       "killed while the executor's program had said nothing yet (it reports its id only as it first asks "
       "the "
       "model): the session it was started under is resumed",
       [](const Paths& p) {
         test::write_world_snapshot(p.home,
                                    *world_with(p, {entity_task("t1", TaskStatus::Queued, Json::object())}));
       },
       [](const Paths& p) { return recorded_sessions(p, "first", {kHang}, {kHang}); },
       [](const Paths& p) { return journal_count(p, "first fresh") == 1; },
       [](const Paths& p) {
         return recorded_sessions(p, "second",
                                  {line({{"type", "result"},
                                         {"subtype", "success"},
                                         {"result", "Added.\nTASK_STATUS: done"},
                                         {"num_turns", 1}})},
                                  {kHang});
       },
       [](const Paths& p) {
         auto row = task_row(p, "t1");
         return row && row->status == TaskStatus::Completed;
       },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         EXPECT_EQ(journal_lines(p), (std::vector<std::string>{"first fresh", "second resume"}));
         const std::string started_as = recorded_arg(p, "first-fresh.json", "--session-id");
         EXPECT_FALSE(started_as.empty()) << "the program was started under an id of the gateway's";
         EXPECT_EQ(recorded_arg(p, "second-resume.json", "--resume"), started_as);
         ASSERT_EQ(snap.external_agent_runs.size(), 1u);
         EXPECT_EQ(snap.external_agent_runs[0].status, "completed");
         EXPECT_EQ(snap.external_agent_runs[0].metadata.value("sessionId", ""), started_as);
       }},

      {"BeforeTheProgramBeganItsSession",
       "killed before the executor's program wrote its first turn: the resume finds no conversation, the run "
       "fails saying so, and the task goes by its retry rules",
       [](const Paths& p) {
         test::write_world_snapshot(p.home,
                                    *world_with(p, {entity_task("t1", TaskStatus::Queued, Json::object())}));
       },
       [](const Paths& p) { return recorded_sessions(p, "first", {kHang}, {kHang}); },
       [](const Paths& p) { return journal_count(p, "first fresh") == 1; },
       [](const Paths& p) {
         // The id the first life started its program under, which that program never used.
         const std::string started_as = recorded_arg(p, "first-fresh.json", "--session-id");
         return recorded_sessions(p, "second", no_conversation(started_as), {kHang}, 1);
       },
       [](const Paths& p) {
         auto row = task_row(p, "t1");
         return row && row->status == TaskStatus::Queued;
       },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         EXPECT_EQ(journal_lines(p), (std::vector<std::string>{"first fresh", "second resume"}))
             << "nothing started in the resume's place";
         ASSERT_EQ(snap.external_agent_runs.size(), 1u);
         const ExternalAgentRun& run = snap.external_agent_runs[0];
         EXPECT_EQ(run.status, "failed");
         EXPECT_EQ(run.error, std::string(kNotResumedPrefix) + std::string(kSessionNotFoundError));
         const Task* t = find_task(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->status, TaskStatus::Queued);
         EXPECT_NE(t->result.value_or("").find(std::string(kSessionNotFoundError)), std::string::npos)
             << t->result.value_or("");
         EXPECT_TRUE(executor_picks_again(*t, p.work)) << t->metadata->dump();
       }},

      {"DuringAFirstBeatBeforeItsSessionBegan",
       "killed before a mission's first beat wrote its first turn: the next beat's resume finds no "
       "conversation, "
       "and the engine lets that session go, so that the beat after it starts a new one instead of failing "
       "the same way",
       [](const Paths& p) {
         write_beat_world(p, Json{{"missionId", "m1"},
                                  {"cwd", p.work.string()},
                                  {"beatIntervalMinutes", "240"},
                                  {"beatCount", "0"},
                                  {"costUsd", "0"}});
       },
       [](const Paths& p) { return recorded_sessions(p, "first", {kHang}, {kHang}); },
       [](const Paths& p) { return journal_count(p, "first fresh") == 1; },
       [](const Paths& p) {
         return recorded_sessions(
             p, "second", no_conversation(recorded_arg(p, "first-fresh.json", "--session-id")), {kHang}, 1);
       },
       [](const Paths& p) {
         auto snap = read_snapshot(p);
         const Task* t = snap ? find_task(snap->tasks, "t-engine") : nullptr;
         return t && meta(*t, "beatCount") == "2" && meta(*t, "activeRunId").empty();
       },
       [](const Paths& p, const ControlStateSnapshot& snap) {
         EXPECT_EQ(journal_lines(p), (std::vector<std::string>{"first fresh", "second resume"}));
         EXPECT_EQ(recorded_arg(p, "second-resume.json", "--resume"),
                   recorded_arg(p, "first-fresh.json", "--session-id"));
         const Task* t = find_task(snap.tasks, "t-engine");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(meta(*t, "claudeSessionId"), "<absent>") << "the next beat starts a new session";
         EXPECT_NE(meta(*t, "lastSummary").find(std::string(kSessionNotFoundError)), std::string::npos)
             << meta(*t, "lastSummary");
       }},

      {"DuringAResumedRun", "killed during a resumed run: resumed once more, with the start it had",
       [](const Paths& p) {
         Task running = entity_task(
             "t1", TaskStatus::InProgress,
             Json{{"activeRunId", "run-t1"}, {"autoRunAttempts", "1"}, {"autoRunAttempted", kCreated}});
         test::write_world_snapshot(p.home, *world_with(p, {running}, {executor_run("t1", "s-1", p.work)}));
       },
       [](const Paths& p) {
         return sessions(p, "first", {system_line("s-1"), kHang}, {system_line("s-z"), kHang});
       },
       [](const Paths& p) { return journal_count(p, "first resume") == 1; },
       [](const Paths& p) {
         return sessions(p, "second", {system_line("s-1"), kHang}, {system_line("s-z"), kHang});
       },
       [](const Paths& p) {
         if (journal_count(p, "second resume") != 1) return false;
         // The restart's own decisions are on disk before the session goes on.
         auto snap = read_snapshot(p);
         const Task* t = snap ? find_task(snap->tasks, "t1") : nullptr;
         if (!t || t->status != TaskStatus::InProgress) return false;
         EXPECT_EQ(meta(*t, "startedAt"), "<absent>") << "no fresh start for the watchdog to measure";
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
         const Task* t = find_task(snap.tasks, "t1");
         ASSERT_NE(t, nullptr);
         EXPECT_NE(t->status, TaskStatus::Completed);
       }},
  };
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RestartKill : public ::testing::TestWithParam<Case> {};

TEST_P(RestartKill, NoTaskReopenedStuckOrRunTwice) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  const Paths p{home.path(), fs::canonical(work.path()), fake.dir() / "journal"};
  c.seed(p);
  if (HasFatalFailure()) return;
  test::configure_claude_for_root(p.home);

  if (c.kill_when) {
    fake.set_scenario("claude", c.first_sessions(p));
    GatewayProcess gw({.home = p.home});
    ASSERT_TRUE(eventually([&] { return c.kill_when(p); })) << gw.output();
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }

  fake.set_scenario("claude", c.second_sessions(p));
  auto gw = GatewayProcess::start({.home = p.home});
  ASSERT_TRUE(eventually([&] { return c.settled(p); })) << gw.output();
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  auto snap = read_snapshot(p);
  ASSERT_TRUE(snap) << gw.output();
  c.check(p, *snap);
}

INSTANTIATE_TEST_SUITE_P(Moments, RestartKill, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.label);
                         });

// A run whose program ended just before the gateway was killed, its task not yet judged: the next start
// judges it as the gateway would have, against the folder's state recorded at the run's start, or
// leaves it for review when nothing recorded that start. The same run judged without a restart comes
// first, for comparison.
TEST(RunRecoveryRestart, ARunEndedBeforeTheRestartIsJudgedByItsOwnStart) {
  qv::test::ScopedEnv env{{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                          {"GIT_AUTHOR_NAME", "t"},           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                          {"GIT_COMMITTER_NAME", "t"},        {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
  struct Case {
    const char* name;
    bool restart;         // false: the run is started and judged by one life of the gateway
    bool record_start;    // the run's record keeps the folder's state at its start
    std::string run_did;  // shell, in the repository, after the start was taken
    TaskStatus want;
    std::string result_has;
  };
  const std::vector<Case> cases = {
      {"no restart, nothing changed", false, true, "", TaskStatus::Failed,
       "nothing in the project directory changed"},
      {"restart, nothing changed", true, true, "", TaskStatus::Failed,
       "nothing in the project directory changed"},
      {"restart, a line appended to a file already untracked", true, true, "echo more >> notes.txt",
       TaskStatus::Completed, "Task completed."},
      {"restart, no start on the run's record", true, false, "", TaskStatus::Failed,
       "ended while the gateway was down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::FakeCliOnPath fake({"claude"});
    qv::test::TempDir home;
    qv::test::TempDir work_dir;
    const Paths p{home.path(), fs::canonical(work_dir.path()), fake.dir() / "journal"};
    const auto sh = [&](const std::string& command) {
      ProcessOptions o;
      o.program = "sh";
      o.args = {"-c", command};
      o.cwd = p.work;
      o.env = scrubbed_environment({"GIT_*"});
      auto r = run_process_blocking(std::move(o));
      return r && r->success();
    };
    ASSERT_TRUE(sh(
        "git init -q . && echo base > base.txt && git add . && git commit -qm base && echo a > notes.txt"));
    test::configure_claude_for_root(p.home);
    if (!c.restart) {
      test::write_world_snapshot(p.home,
                                 *world_with(p, {entity_task("t1", TaskStatus::Queued, Json::object())}));
      fake.set_scenario("claude",
                        sessions(p, "only", {}, {result_event("Added.\nTASK_STATUS: done", "s-1")}));
    } else {
      auto opened = open_folder(p.work);
      ASSERT_TRUE(opened);
      auto baseline = qv::test::run_coro(evidence::snapshot(opened->fd));
      ASSERT_TRUE(baseline);
      ASSERT_TRUE(sh(c.run_did.empty() ? "true" : c.run_did));
      // As the kill left it: the run's ending on disk, its task still in progress on it.
      Task running = entity_task(
          "t1", TaskStatus::InProgress,
          Json{{"activeRunId", "run-t1"}, {"autoRunAttempts", "1"}, {"autoRunAttempted", kCreated}});
      ExternalAgentRun ended = executor_run("t1", "s-1", p.work);
      ended.status = "completed";
      ended.output = "Added.\nTASK_STATUS: done";
      ended.completedAt = kCreated;
      ended.metadata.erase("evidenceBaseline");
      if (c.record_start)
        ended.metadata["evidenceBaseline"] = json::to_json_value(evidence::stored_baseline(*baseline));
      test::write_world_snapshot(p.home, *world_with(p, {running}, {ended}));
      fake.set_scenario("claude",
                        sessions(p, "second", {result_event("Redone.\nTASK_STATUS: done", "s-1")}, {}));
    }
    auto gw = GatewayProcess::start({.home = p.home});
    ASSERT_TRUE(eventually([&] {
      auto row = task_row(p, "t1");
      return row && row->status != TaskStatus::Queued && row->status != TaskStatus::InProgress;
    })) << gw.output();
    ASSERT_EQ(gw.stop(), 0) << gw.output();
    auto row = task_row(p, "t1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, c.want);
    EXPECT_NE(row->result.value_or("").find(c.result_has), std::string::npos) << row->result.value_or("");
    if (c.want == TaskStatus::Failed) {
      EXPECT_EQ(row->outcome, TaskOutcome::NeedsReview);
    }
    EXPECT_EQ(journal_count(p, "second resume") + journal_count(p, "second fresh"), 0u)
        << "the run is not run again";
  }
}

// claude refuses to skip its permission checks for root. A root gateway left without a permission
// mode for root (the template leaves it to the operator) fails the executor's run once, with the
// setting named, and does not queue the task again: no retry every ten minutes. Not root, the run
// goes as it always did.
TEST(ExecutorPermissions, WithoutARootModeTheTaskFailsOnceNamingTheSetting) {
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  const Paths p{home.path(), fs::canonical(work.path()), fake.dir() / "journal"};
  test::write_world_snapshot(p.home, *world_with(p, {entity_task("t1", TaskStatus::Queued, Json::object())}));
  fake.set_scenario(
      "claude",
      sessions(p, "first", {}, {system_line("s-1"), result_event("Added.\nTASK_STATUS: done", "s-1")}));
  auto gw = GatewayProcess::start({.home = p.home});
  ASSERT_TRUE(eventually([&] {
    auto row = task_row(p, "t1");
    return row && (row->status == TaskStatus::Failed || row->status == TaskStatus::Completed);
  })) << gw.output();
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  auto snap = read_snapshot(p);
  ASSERT_TRUE(snap) << gw.output();
  const Task* t = find_task(snap->tasks, "t1");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(snap->external_agent_runs.size(), 1u);
  if (!tools::coding_agent::running_as_root()) {
    EXPECT_EQ(t->status, TaskStatus::Completed) << gw.output();
    EXPECT_EQ(journal_lines(p), std::vector<std::string>{"first fresh"});
    return;
  }
  EXPECT_EQ(t->status, TaskStatus::Failed);
  EXPECT_EQ(t->outcome, TaskOutcome::NeedsReview);
  EXPECT_NE(t->result.value_or("").find("[agents.defaults] claude_root_permission_mode"), std::string::npos)
      << t->result.value_or("");
  EXPECT_EQ(meta_marker(*t, "nextAttemptAt"), std::nullopt) << "no retry is planned";
  EXPECT_EQ(snap->external_agent_runs[0].status, "failed");
  EXPECT_TRUE(journal_lines(p).empty()) << "the program was never started for the session";
}

}  // namespace
}  // namespace qv::gateway
