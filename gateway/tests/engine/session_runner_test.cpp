// One unattended session of the coding agent, played by a fake `claude` on PATH.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "tools/claude_permissions.hpp"
#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace session_runner_test {

using nlohmann::ordered_json;
using qv::test::run_coro;

constexpr std::chrono::milliseconds kShortIdle{300};

std::string result_line(const std::string& text, bool is_error = false) {
  return ordered_json{{"type", "result"}, {"result", text}, {"is_error", is_error}, {"session_id", "sess-1"},
                      {"num_turns", 2}, {"total_cost_usd", 0.25}}
             .dump() + "\n";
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
    fake_.set_scenario("claude", {{"record", fake_.record_path("claude")}, {"steps", std::move(steps)}, {"exit", exit_code}});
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
  scenario({{{"out", R"({"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}})" "\n"}},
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
    EXPECT_TRUE(has(argv, "--permission-mode") && has(argv, "acceptEdits") && has(argv, "Read,Edit,Bash")) << argv;
  } else {
    EXPECT_TRUE(has(argv, "--dangerously-skip-permissions")) << argv;
  }
  EXPECT_FALSE(record["env"].contains("QUORVESSAN_WORLD_TOKEN"));

  const auto run = world_.external_agent_runs.read([](const auto& runs) { return runs.front(); });
  EXPECT_EQ(run.output, o.output);
  EXPECT_EQ(run.metadata["sessionId"], "sess-1");
}

// A restart resumes only a session whose id reached the disk: the caller hears of each new id (the
// first, and any other the program reports later) when the run record already holds it, however
// soon after the previous record that is.
TEST_F(SessionRunnerTest, EverySessionIdIsInTheRecordWhenTheCallerHearsOfIt) {
  ExternalAgentRun seeded;
  seeded.id = "run-1";
  seeded.status = "running";
  world_.external_agent_runs.rewrite_all([&](auto& runs) { runs.push_back(seeded); });
  scenario({{{"out", R"({"type":"system","subtype":"init","session_id":"sess-1"})" "\n"}},
            {{"out", R"({"type":"assistant","session_id":"sess-1","message":{"content":[{"type":"text","text":"working"}]}})" "\n"}},
            {{"out", R"({"type":"system","subtype":"init","session_id":"sess-2"})" "\n"}},
            {{"out", result_line("done")}}});
  SessionRequest r;
  r.run_id = "run-1";
  r.prompt = "build the page";
  r.cwd = fake_.dir().string();
  std::vector<std::string> recorded;
  r.on_session_id = [&] {
    recorded.push_back(
        world_.external_agent_runs.read([](const auto& runs) { return runs.front().metadata.value("sessionId", ""); }));
  };
  const SessionOutcome o = run_coro(run_claude_session(world_, std::move(r)));
  EXPECT_EQ(o.session_id, "sess-1");
  // result_line reports "sess-1" again: a third change. The same id twice in a row is no news.
  EXPECT_EQ(recorded, (std::vector<std::string>{"sess-1", "sess-2", "sess-1"}));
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
       {{{"out", R"({"type":"result","is_error":true,"subtype":"error_max_turns"})" "\n"}}}, 0, "failed",
       "error_max_turns"},
      {"exit_1_silent", ordered_json::array(), 1, "failed", "`claude` exited with exit status: 1."},
      {"exit_1_stderr", {{{"err", "  boom\n"}}}, 1, "failed", "boom"},
      {"rate_limited_with_reset",
       {{{"out", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}})" "\n"}}},
       1, "rate_limited", "Claude usage window is spent; work resumes automatically when it resets."},
      {"rate_limited_without_reset", {{{"out", result_line("Claude AI usage limit reached", true)}}}, 1,
       "rate_limited", "Claude usage window is spent; will retry shortly."},
      {"an_answer_about_rate_limits_is_an_answer",
       {{{"out", result_line("Added a rate limit to the login endpoint.\nTASK_STATUS: done")}}}, 0, "completed",
       std::nullopt},
      {"warning_is_not_a_block",
       {{{"out", R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1700000000}})" "\n"}},
        {{"out", result_line("done")}}},
       0, "completed", std::nullopt},
      {"api_error_exit_1",
       {{{"out", R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 400 {\"error\":\"bad\"}"})" "\n"}}},
       1, "failed", R"(API Error: 400 {"error":"bad"})"},
      {"invalid_utf8_is_read_on", {{{"out_hex", "ff fe 0a"}}, {{"out", result_line("fine")}}}, 0, "completed",
       std::nullopt},
  };
  for (const auto& c : cases) {
    scenario(c.steps, c.exit_code);
    const SessionOutcome o = run();
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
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
  scenario({{{"out", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})" "\n"}}, {{"hang", true}}});
  std::thread canceller([&] {
    while (!world_.agent_processes.is_running("run-1")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  EXPECT_EQ(o.error, "The `claude` CLI was not found on PATH. Install it, or check Settings \u2192 Coding agents.");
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
