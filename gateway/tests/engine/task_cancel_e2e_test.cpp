// Cancelling a task the executor is running, through the real gateway: the coding agent it started
// (a fake claude that never ends, with a child of its own) is stopped with its whole process group,
// and the task says so. Stopping the gateway mid-run leaves nothing of the run alive either, not even
// a program the agent started in a session of its own.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::GatewayOptions;
using test::GatewayProcess;

// A home with one queued executable task whose coding agent (the fake claude) takes `steps` and then
// hangs; the start-up probe answers a version.
void seed_hanging_run(qv::test::FakeCliOnPath& fake, const fs::path& home, const fs::path& work,
                      ordered_json steps) {
  steps.push_back({{"hang", true}});
  fake.set_scenario("claude", {{"steps", {{{"out", "1.0.0 (Claude Code)\n"}}}},
                               {"cases",
                                {{{"when_arg", "stream-json"},
                                  {"record", fake.record_path("claude")},
                                  {"steps", std::move(steps)}}}}});
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](auto& v) { v.push_back(test::auto_run_project_entity(work)); });
  world->tasks.write(
      [&](auto& v) { v = {test::queued_executable_task("t-long", "Rewrite the whole thing")}; });
  test::write_world_snapshot(home, *world);
  test::configure_claude_for_root(home);
}

// The running program's pid, once it has started.
pid_t started_program(qv::test::FakeCliOnPath& fake) {
  ordered_json record;
  const auto deadline = std::chrono::steady_clock::now() + GatewayProcess::kWait;
  while (std::chrono::steady_clock::now() < deadline && !record.is_object()) {
    record = fake.record("claude");
    if (!record.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return record.is_object() ? record["pid"].get<pid_t>() : -1;
}

struct EndAtExit {
  pid_t a, b;
  ~EndAtExit() {  // should the gateway have missed them
    if (a > 0) ::kill(a, SIGKILL);
    if (b > 0) ::kill(b, SIGKILL);
  }
};

TEST(TaskCancel, AStoppedGatewayLeavesNothingOfARunAlive) {
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  const fs::path detached = fake.dir() / "detached.pid";
  // The agent's step starts a program in a session of its own and leaves it running.
  seed_hanging_run(fake, home.path(), work.path(),
                   {{{"out", R"({"type":"system","session_id":"sess-d"})"
                             "\n"}},
                    {{"sh", "setsid sh -c '" + qv::test::shell_writes_pid("$$", detached) +
                                "; exec sleep 120' </dev/null &"}}});
  auto gw = GatewayProcess::start(
      GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home.path()});
  const pid_t program = started_program(fake);
  ASSERT_GT(program, 0) << gw.output();
  const pid_t left = qv::test::read_pid(detached);
  ASSERT_GT(left, 0);
  EndAtExit leftover{program, left};
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_TRUE(qv::test::process_dead(program));
  EXPECT_TRUE(qv::test::process_dead(left)) << "a program the run started outlives the gateway";
}

TEST(TaskCancel, StopsTheRunningCodingAgentAndSaysSo) {
  qv::test::FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  qv::test::TempDir work;
  const fs::path grandchild = fake.dir() / "grandchild.pid";
  seed_hanging_run(fake, home.path(), work.path(),
                   {{{"out", R"({"type":"system","session_id":"sess-c"})"
                             "\n"}},
                    {{"grandchild", grandchild.string()}}});
  auto gw = GatewayProcess::start(
      GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home.path()});
  const pid_t program = started_program(fake);
  ASSERT_GT(program, 0) << gw.output();
  const pid_t child = qv::test::read_pid(grandchild);
  ASSERT_GT(child, 0);
  EndAtExit leftover{program, child};

  const std::string token =
      qv::test::read_text_file(home.path() / ".quorvessan-world" / "gateway_auth_token");
  test::GatewayClient client(gw.port());
  const test::HttpReply cancelled =
      client.request("POST", "/api/tasks/t-long/cancel", "", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body << gw.output();
  const auto task = ordered_json::parse(cancelled.body);
  EXPECT_EQ(task["status"], "cancelled");
  EXPECT_EQ(task["result"],
            "Cancelled by user. Its running coding agent was stopped; its result is ignored.");

  EXPECT_TRUE(qv::test::dies_soon(program)) << gw.output();
  EXPECT_TRUE(qv::test::dies_soon(child)) << "the program's own child lives on";

  // The run ends as stopped, and its ending leaves the cancel's text in place.
  ordered_json after;
  const auto settled = std::chrono::steady_clock::now() + GatewayProcess::kWait;
  while (std::chrono::steady_clock::now() < settled) {
    after = ordered_json::parse(
        client.request("GET", "/api/tasks/t-long", "", {{"Authorization", "Bearer " + token}}).body, nullptr,
        false);
    if (after.is_object() && after["metadata"].value("activeRunId", "x").empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after["metadata"].value("activeRunId", "x"), "") << after.dump();
  EXPECT_EQ(after["status"], "cancelled");
  EXPECT_EQ(after["result"], task["result"]) << after.dump();
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace
}  // namespace qv::gateway
