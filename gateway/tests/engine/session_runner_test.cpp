// One unattended session of the coding agent, played by a fake `claude` on PATH.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "tools/claude_permissions.hpp"

namespace qv::gateway {
namespace session_runner_test {

using nlohmann::ordered_json;
using qv::test::run_coro;

constexpr std::chrono::milliseconds kShortIdle{300};

std::string result_line(const std::string& text, bool is_error = false) {
  return ordered_json{{"type", "result"},       {"result", text}, {"is_error", is_error},
                      {"session_id", "sess-1"}, {"num_turns", 2}, {"total_cost_usd", 0.25}}
             .dump() +
         "\n";
}

class SessionRunnerTest : public ::testing::Test {
 protected:
  SessionOutcome run(std::chrono::milliseconds min_idle = kMinSessionIdle) {
    SessionRequest r;
    r.run_id = "run-1";
    r.prompt = "-build the page";
    r.cwd = fake_.dir().string();
    r.idle_timeout_secs = 0;
    return run_coro(run_claude_session(world_, r, min_idle));
  }
  void scenario(ordered_json steps, int exit_code = 0) {
    fake_.set_scenario(
        "claude",
        {{"record", fake_.record_path("claude")}, {"steps", std::move(steps)}, {"exit", exit_code}});
  }

  // As an operator would configure a gateway that runs as root (CI does): the program refuses to
  // skip its permission checks there.
  SessionRunnerTest() { world_.claude_root_permissions = {"acceptEdits", {"Read", "Edit", "Bash"}}; }

  qv::test::ScopedEnv secret_{"QUORVESSAN_WORLD_TOKEN", "very-secret"};
  qv::test::FakeCliOnPath fake_{{"claude"}};
  ControlState world_;
};

bool has(const Json& argv, std::string_view arg) {
  for (const auto& a : argv)
    if (a == arg) return true;
  return false;
}

TEST_F(SessionRunnerTest, CompletedSessionWithProgressOnTheRunRecord) {
  ExternalAgentRun seeded;
  seeded.id = "run-1";
  seeded.status = "running";
  world_.external_agent_runs.rewrite_all([&](auto& runs) { runs.push_back(seeded); });
  scenario({{{"out", R"({"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}})"
                     "\n"}},
            {{"err", std::string(204800, 'e')}},
            {{"out", result_line("done\nTASK_STATUS: done \u2014 ok")}}});
  const SessionOutcome o = run();
  EXPECT_EQ(o.status, "completed");
  EXPECT_EQ(o.error, std::nullopt);
  EXPECT_EQ(o.output, "done\nTASK_STATUS: done \u2014 ok");
  EXPECT_EQ(o.session_id, "sess-1");
  EXPECT_EQ(o.num_turns, 2u);
  EXPECT_EQ(o.cost_usd, 0.25);
  EXPECT_FALSE(world_.agent_processes.is_running("run-1"));

  const auto record = fake_.record("claude");
  const auto& argv = record["argv"];
  // The prompt is read from standard input, so nothing in it is ever taken for an option.
  EXPECT_EQ(record["stdin"], "-build the page");
  EXPECT_FALSE(has(argv, "-build the page"));
  EXPECT_FALSE(has(argv, "--no-session-persistence")) << "an executor session must stay resumable";
  if (tools::coding_agent::running_as_root()) {
    EXPECT_FALSE(has(argv, "--dangerously-skip-permissions"));
    EXPECT_TRUE(has(argv, "--permission-mode") && has(argv, "acceptEdits") && has(argv, "Read,Edit,Bash"))
        << argv;
  } else {
    EXPECT_TRUE(has(argv, "--dangerously-skip-permissions")) << argv;
  }
  EXPECT_FALSE(record["env"].contains("QUORVESSAN_WORLD_TOKEN"));

  const auto run = world_.external_agent_runs.read([](const auto& runs) { return runs.front(); });
  EXPECT_EQ(run.output, o.output);
  EXPECT_EQ(run.metadata["sessionId"], "sess-1");
}

// What one save of the world found: the run record's session id, and whether the program had
// started by then (it records its run as it starts).
struct SeenSave {
  std::string session_id;
  bool program_started;
  bool operator==(const SeenSave&) const = default;
};
void PrintTo(const SeenSave& s, std::ostream* os) {
  *os << s.session_id << (s.program_started ? " after" : " before");
}

// A coroutine of its own, its frame holding what it needs: a save may run after the session's end.
boost::asio::awaitable<void> note_save(std::vector<SeenSave>& saves, const ControlState& world,
                                       std::filesystem::path program_record) {
  saves.push_back({world.external_agent_runs.read(
                       [](const auto& runs) { return runs.front().metadata.value("sessionId", ""); }),
                   std::filesystem::exists(program_record)});
  co_return;
}

std::string init_line(const std::string& session) {
  return ordered_json{{"type", "system"}, {"subtype", "init"}, {"session_id", session}}.dump() + "\n";
}

// A restart resumes only a session whose id reached the disk. The program reports its id only just
// before it first asks the model, so a kept session's id is in the run record, and saved, before the
// program starts: a new session under an id picked for it (the program's --session-id), a resumed one
// under its own. An id the program reports beside that one is recorded and saved at once.
TEST_F(SessionRunnerTest, TheSessionsIdIsOnRecordAndSavedBeforeTheProgramStarts) {
  const std::string chosen = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  struct Case {
    const char* name;
    std::optional<std::string> resume;
    std::optional<std::string> session_id;  // none: the runner picks one
    bool keep_session;
    std::string on_record;  // the record's id before the session
    ordered_json steps;
    std::string flag;             // --session-id, --resume, or none
    std::vector<SeenSave> saves;  // "*": the id the runner picked
    std::string recorded;         // the record's id afterwards
  };
  const std::vector<Case> cases = {
      {"a new session under a picked id",
       std::nullopt,
       std::nullopt,
       true,
       "",
       {{{"out", "working\n"}}},
       "--session-id",
       {{"*", false}},
       "*"},
      {"the program reports the id it was given",
       std::nullopt,
       chosen,
       true,
       "",
       {{{"out", init_line(chosen)}}, {{"out", init_line(chosen)}}},
       "--session-id",
       {{chosen, false}},
       chosen},
      {"the program reports another id",
       std::nullopt,
       chosen,
       true,
       "",
       {{{"out", init_line("sess-2")}}},
       "--session-id",
       {{chosen, false}, {"sess-2", true}},
       "sess-2"},
      {"a resume keeps its session's id, already on record",
       "sess-old",
       chosen,
       true,
       "sess-old",
       {{{"out", init_line("sess-old")}}},
       "--resume",
       {},
       "sess-old"},
      {"a resume of a session the record does not name yet",
       "sess-old",
       std::nullopt,
       true,
       "",
       {{{"out", init_line("sess-old")}}},
       "--resume",
       {{"sess-old", false}},
       "sess-old"},
      {"a session nobody keeps gets no id",
       std::nullopt,
       chosen,
       false,
       "",
       {{{"out", "working\n"}}},
       "",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fake_.record_path("claude"));
    ExternalAgentRun seeded;
    seeded.id = "run-1";
    seeded.status = "running";
    if (!c.on_record.empty()) seeded.metadata = Json{{"sessionId", c.on_record}};
    world_.external_agent_runs.rewrite_all([&](auto& runs) { runs = {seeded}; });
    scenario(c.steps);
    SessionRequest r;
    r.run_id = "run-1";
    r.prompt = "build the page";
    r.cwd = fake_.dir().string();
    r.resume_session_id = c.resume;
    r.session_id = c.session_id;
    r.keep_session = c.keep_session;
    std::vector<SeenSave> saves;
    r.save_world = [&saves, this] { return note_save(saves, world_, fake_.record_path("claude")); };
    const SessionOutcome o = run_coro(run_claude_session(world_, std::move(r)));
    EXPECT_EQ(o.status, "completed") << o.error.value_or("");

    const auto argv = fake_.record("claude")["argv"];
    std::vector<std::string> args(argv.begin(), argv.end());
    const auto flag = std::find_if(args.begin(), args.end(), [](const std::string& a) {
      return a == "--session-id" || a == "--resume";
    });
    EXPECT_EQ(flag == args.end() ? "" : *flag, c.flag) << argv;
    const std::string given = flag == args.end() || flag + 1 == args.end() ? "" : *(flag + 1);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--session-id") +
                  std::count(args.begin(), args.end(), "--resume"),
              c.flag.empty() ? 0 : 1)
        << argv;
    std::vector<SeenSave> want = c.saves;
    for (auto& w : want)
      if (w.session_id == "*") w.session_id = given;
    EXPECT_EQ(saves, want);
    const auto run = world_.external_agent_runs.read([](const auto& runs) { return runs.front(); });
    EXPECT_EQ(run.metadata.is_object() ? run.metadata.value("sessionId", "") : "",
              c.recorded == "*" ? given : c.recorded);
  }
}

// One argument may hold at most 128 KiB; a prompt on standard input has no such limit.
TEST_F(SessionRunnerTest, APromptLargerThanAnArgumentArrivesWhole) {
  scenario({{{"out", result_line("done")}}});
  SessionRequest r;
  r.run_id = "run-1";
  r.prompt = std::string(200 * 1024, 'p') + "\nend";
  r.cwd = fake_.dir().string();
  const SessionOutcome o = run_coro(run_claude_session(world_, r));
  EXPECT_EQ(o.status, "completed") << o.error.value_or("");
  EXPECT_EQ(fake_.record("claude")["stdin"], r.prompt);
}

// As root the program refuses to skip its permission checks: with no mode configured the session
// is not started at all, and says which setting is missing; retrying it cannot help.
TEST_F(SessionRunnerTest, WithoutARootModeTheSessionFailsOnceNamingTheSetting) {
  world_.claude_root_permissions = {};
  scenario({{{"out", result_line("done")}}});
  const SessionOutcome o = run();
  if (!tools::coding_agent::running_as_root()) {
    EXPECT_EQ(o.status, "completed") << "not root: the bypass works as before";
    EXPECT_TRUE(has(fake_.record("claude")["argv"], "--dangerously-skip-permissions"));
    return;
  }
  EXPECT_EQ(o.status, "failed");
  EXPECT_TRUE(o.not_retryable);
  ASSERT_TRUE(o.error);
  EXPECT_NE(o.error->find("[agents.defaults] claude_root_permission_mode"), std::string::npos) << *o.error;
  EXPECT_TRUE(fake_.record("claude").is_null()) << "the program was never started";
}

TEST_F(SessionRunnerTest, FailuresByStreamAndExit) {
  struct Case {
    const char* name;
    ordered_json steps;
    int exit_code;
    std::string status;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"stream_error_despite_exit_0",
       {{{"out", R"({"type":"result","is_error":true,"subtype":"error_max_turns"})"
                 "\n"}}},
       0,
       "failed",
       "error_max_turns"},
      {"exit_1_silent", ordered_json::array(), 1, "failed", "`claude` exited with exit status: 1."},
      {"exit_1_stderr", {{{"err", "  boom\n"}}}, 1, "failed", "boom"},
      {"rate_limited_with_reset",
       {{{"out",
          R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}})"
          "\n"}}},
       1,
       "rate_limited",
       "Claude usage window is spent; work resumes automatically when it resets."},
      {"rate_limited_without_reset",
       {{{"out", result_line("Claude AI usage limit reached", true)}}},
       1,
       "rate_limited",
       "Claude usage window is spent; will retry shortly."},
      {"an_answer_about_rate_limits_is_an_answer",
       {{{"out", result_line("Added a rate limit to the login endpoint.\nTASK_STATUS: done")}}},
       0,
       "completed",
       std::nullopt},
      {"warning_is_not_a_block",
       {{{"out",
          R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1700000000}})"
          "\n"}},
        {{"out", result_line("done")}}},
       0,
       "completed",
       std::nullopt},
      {"api_error_exit_1",
       {{{"out",
          R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 400 {\"error\":\"bad\"}"})"
          "\n"}}},
       1,
       "failed",
       R"(API Error: 400 {"error":"bad"})"},
      {"invalid_utf8_is_read_on",
       {{{"out_hex", "ff fe 0a"}}, {{"out", result_line("fine")}}},
       0,
       "completed",
       std::nullopt},
  };
  for (const auto& c : cases) {
    scenario(c.steps, c.exit_code);
    const SessionOutcome o = run();
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
}

// A resume of a session the program holds no conversation for (its program was ended before it
// wrote the first turn) is told apart from other failures, with a reason a person can read instead
// of the program's "error_during_execution". The same answer to anything but a resume is an ordinary
// failure.
TEST_F(SessionRunnerTest, AResumeOfASessionTheProgramNeverBeganIsToldApart) {
  const std::string missing = "d19736e8-809f-4c66-afbf-42e0fbad7bb3";
  struct Case {
    const char* name;
    std::optional<std::string> resume;
    bool not_found;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"resumed", missing, true, std::string(kSessionNotFoundError)},
      {"a new session", std::nullopt, false, "No conversation found with session ID: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(qv::test::claude_no_conversation_steps(missing), 1);
    SessionRequest r;
    r.run_id = "run-1";
    r.prompt = "go on";
    r.cwd = fake_.dir().string();
    r.resume_session_id = c.resume;
    const SessionOutcome o = run_coro(run_claude_session(world_, std::move(r)));
    EXPECT_EQ(o.status, "failed");
    EXPECT_EQ(o.session_not_found, c.not_found);
    EXPECT_EQ(o.error, c.error);
    EXPECT_FALSE(o.not_retryable) << "the task's retry rules decide";
  }
}

TEST_F(SessionRunnerTest, IdleSessionIsStoppedWithItsGrandchild) {
  const auto pid_file = fake_.dir() / "grandchild.pid";
  scenario({{{"out", "partial\n"}}, {{"grandchild", pid_file.string()}}, {{"hang", true}}});
  const SessionOutcome o = run(kShortIdle);
  EXPECT_EQ(o.status, "failed");
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->starts_with("No activity for ")) << *o.error;
  EXPECT_EQ(o.output, "partial");
  EXPECT_TRUE(qv::test::dies_soon(qv::test::read_pid(pid_file)));
}

TEST_F(SessionRunnerTest, CancelStopsTheSessionAndWinsOverARateLimit) {
  scenario({{{"out", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})"
                     "\n"}},
            {{"hang", true}}});
  std::thread canceller([&] {
    while (!world_.agent_processes.is_running("run-1"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(world_.agent_processes.cancel("run-1"));
    EXPECT_TRUE(world_.agent_processes.cancel("run-1")) << "still registered until the session ends";
  });
  const SessionOutcome o = run();
  canceller.join();
  EXPECT_EQ(o.status, "cancelled");
  EXPECT_EQ(o.error, "Stopped by the operator.");
  EXPECT_FALSE(world_.agent_processes.is_running("run-1"));
  EXPECT_FALSE(world_.agent_processes.cancel("run-1"));
}

// A folder whose path is flipped, again and again, between a link to the run root and a link to a
// folder outside it while sessions start: every session that runs, runs inside the root; the others
// are refused naming the rule. Never outside.
TEST_F(SessionRunnerTest, ALinkSwappedUnderTheFolderNeverTakesTheSessionOutside) {
  namespace fs = std::filesystem;
  qv::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path approved = root / "approved";
  const fs::path inside = approved / "real";
  const fs::path outside = root / "outside";
  fs::create_directories(inside);
  fs::create_directories(outside);
  const fs::path flipping = approved / "run";
  fs::create_directory_symlink(inside, flipping);
  world_.host_rule = std::make_shared<const config::HostSettings>(
      config::HostSettings{.allowed_workspaces = {"guest"}, .run_roots = {approved.string()}});
  ExternalAgentRun seeded;
  seeded.id = "run-1";
  seeded.status = "running";
  seeded.workspaceId = "guest";
  world_.external_agent_runs.rewrite_all([&](auto& runs) { runs.push_back(seeded); });
  scenario({{{"out", result_line("done")}}});

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path next = approved / ("next-" + std::to_string(i % 2));
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_directory_symlink(i % 2 ? outside : inside, next, ec);
      fs::rename(next, flipping, ec);  // atomic: the path is always one link or the other
    }
  });
  int ran = 0;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    std::filesystem::remove(fake_.record_path("claude"));
    SessionRequest r;
    r.run_id = "run-1";
    r.prompt = "work";
    r.cwd = flipping.string();
    const SessionOutcome o = run_coro(run_claude_session(world_, r, kMinSessionIdle));
    const auto record = fake_.record("claude");
    if (o.status == "completed") {
      ++ran;
      ASSERT_TRUE(record.is_object());
      EXPECT_EQ(record["cwd"], inside.string()) << "a session ran outside the run root";
    } else {
      ++refused;
      EXPECT_TRUE(record.is_null()) << "a refused session started the program";
      EXPECT_NE(o.error.value_or("").find("run_roots"), std::string::npos) << o.error.value_or("");
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(ran + refused, 40);
}

TEST(SessionRunnerMissing, ProgramNotFound) {
  qv::test::TempDir home;
  qv::test::FakeCliOnPath other({"codex"}, true);
  qv::test::ScopedEnv env{"HOME", home.path().string()};
  ControlState world;
  SessionRequest r;
  r.run_id = "x";
  const SessionOutcome o = run_coro(run_claude_session(world, r));
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.error,
            "The `claude` CLI was not found on PATH. Install it, or check Settings \u2192 Coding agents.");
}

TEST(AgentProcessRegistryTest, ATakeoverStopsTheOldSessionAndKeepsTheNewEntry) {
  AgentProcessRegistry registry;
  int old_stopped = 0;
  const uint64_t first = registry.add("r", [&] { return ++old_stopped > 0; });
  const uint64_t second = registry.add("r", [] { return true; });
  EXPECT_EQ(old_stopped, 1);
  registry.remove("r", first);
  EXPECT_TRUE(registry.is_running("r"));
  registry.remove("r", second);
  EXPECT_FALSE(registry.is_running("r"));
}

}  // namespace session_runner_test
}  // namespace qv::gateway
