// The wake assertion of the real binary: with work in flight at start-up its holder (a fake, set by
// the setting) runs with the gateway's process id; at shutdown it is ended and reaped.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::wake_e2e_test {
namespace {

namespace fs = std::filesystem;
using test::GatewayOptions;
using test::GatewayProcess;

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// A world whose only work in flight is an approval asked for just now.
void seed_pending_approval(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->approvals.write([](std::vector<ApprovalRequest>& v) {
    ApprovalRequest a;
    a.id = "approval-1";
    a.createdAt = format_rfc3339(system_clock()->now());
    a.updatedAt = a.createdAt;
    a.entityId = "e-1";
    a.action = "deploy";
    v.push_back(a);
  });
  auto snapshot = qv::test::run_coro(world->snapshot());
  fs::create_directories(home / ".quorvessan-world");
  std::ofstream(home / ".quorvessan-world" / "control_state.json", std::ios::binary)
      << json::to_json_pretty(snapshot);
}

TEST(WakeAssertionEndToEnd, TheHolderRunsWhileWorkWaitsAndIsReapedAtShutdown) {
  qv::test::TempDir dir;
  const fs::path holder = dir.path() / "holder.sh";
  // Its number and start time: in its sandbox, its number is its PID namespace's.
  std::ofstream(holder) << "#!/bin/sh\necho \"$$ $(cut -d' ' -f22 /proc/$$/stat)\" > \"$1/holder.pid.tmp\"\n"
                           "echo \"$2\" > \"$1/gateway.pid\"\n"
                           "mv \"$1/holder.pid.tmp\" \"$1/holder.pid\"\nexec sleep 600\n";
  ::chmod(holder.c_str(), 0755);
  qv::test::TempDir home;
  seed_pending_approval(home.path());

  GatewayOptions options;
  options.home = home.path();
  options.env = {{"QUORVESSAN_WORLD_WAKE_COMMAND", holder.string() + " " + dir.path().string() + " {pid}"}};
  auto gw = GatewayProcess::start(options);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir.path() / "holder.pid"); })) << gw.output();
  EXPECT_EQ(read_line(dir.path() / "gateway.pid"), std::to_string(gw.pid()));
  const pid_t holder_number = qv::test::read_pid(dir.path() / "holder.pid");
  ASSERT_GT(holder_number, 0);
  const std::string holder_pid = std::to_string(holder_number);
  EXPECT_TRUE(fs::exists("/proc/" + holder_pid));
  EXPECT_NE(gw.output().find("power: wake assertion loop started period_secs=60"), std::string::npos);
  // The holder may be up before the gateway has logged that it started it.
  EXPECT_TRUE(test::eventually([&] {
    return gw.output().find("power: holding the machine awake (work in flight)") != std::string::npos;
  })) << gw.output();

  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_NE(gw.output().find("power: released the wake assertion (idle)"), std::string::npos) << gw.output();
  // Ended and reaped before the gateway exited: nothing is left of it, not even a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + holder_pid));
}

}  // namespace
}  // namespace qv::gateway::wake_e2e_test
