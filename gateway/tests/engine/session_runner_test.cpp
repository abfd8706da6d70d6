// One unattended session of the coding agent, played by a fake `claude` on PATH.

#include <gtest/gtest.h>

#include <thread>

#include "gateway/src/engine/session_runner.hpp"
#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway {
namespace {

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

  qv::test::ScopedEnv secret_{"QUORVESSAN_WORLD_TOKEN", "very-secret"};
  qv::test::FakeCliOnPath fake_{{"claude"}};
  ControlState world_;
};

TEST_F(SessionRunnerTest, CompletedSessionWithProgressOnTheRunRecord) {
  ExternalAgentRun seeded;
  seeded.id = "run-1";
  seeded.status = "running";
  world_.external_agent_runs.write([&](auto& runs) { runs.push_back(seeded); });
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
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "-build the page");
  EXPECT_FALSE(record["env"].contains("QUORVESSAN_WORLD_TOKEN"));

  const auto run = world_.external_agent_runs.read([](const auto& runs) { return runs.front(); });
  EXPECT_EQ(run.output, o.output);
  EXPECT_EQ(run.metadata["sessionId"], "sess-1");
}

// A restart resumes only a session whose id reached the disk: the caller hears of the id once, when
// the run record already holds it.
TEST_F(SessionRunnerTest, TheFirstSessionIdIsInTheRecordWhenTheCallerHearsOfIt) {
  ExternalAgentRun seeded;
  seeded.id = "run-1";
  seeded.status = "running";
  world_.external_agent_runs.write([&](auto& runs) { runs.push_back(seeded); });
  scenario({{{"out", R"({"type":"system","subtype":"init","session_id":"sess-1"})" "\n"}},
            {{"out", R"({"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}})" "\n"}},
            {{"out", result_line("done")}}});
  SessionRequest r;
  r.run_id = "run-1";
  r.prompt = "build the page";
  r.cwd = fake_.dir().string();
  std::vector<Json> recorded;
  r.on_session_id = [&] {
    recorded.push_back(world_.external_agent_runs.read([](const auto& runs) { return runs.front().metadata; }));
  };
  const SessionOutcome o = run_coro(run_claude_session(world_, std::move(r)));
  EXPECT_EQ(o.session_id, "sess-1");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].value("sessionId", ""), "sess-1");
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
       {{{"out", R"({"type":"result","result":"x","is_error":true,"subtype":"error_max_turns"})" "\n"}}}, 0, "failed",
       "error_max_turns"},
      {"exit_1_silent", ordered_json::array(), 1, "failed", "`claude` exited with exit status: 1."},
      {"exit_1_stderr", {{{"err", "  boom\n"}}}, 1, "failed", "boom"},
      {"rate_limited_with_reset",
       {{{"out", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}})" "\n"}}},
       1, "rate_limited", "Claude usage window is spent; work resumes automatically when it resets."},
      {"rate_limited_without_reset", {{{"out", result_line("Usage limit reached")}}}, 0, "rate_limited",
       "Claude usage window is spent; will retry shortly."},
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

}  // namespace
}  // namespace qv::gateway
