// One gateway per home folder, through the real binary: a second start on a home that is in use is
// refused, a start that cannot listen leaves the world's files as they were, and a gateway that was
// killed does not keep its home locked.

#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/loopback_port.hpp"
#include "memory/database.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace startup_home_lock_test {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayProcess;
using test::LoopbackPort;

// The file's bytes; empty when it cannot be read.
std::string read_file(const fs::path& p) {
  return qv::read_file(p).value_or("");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

fs::path data_dir(const fs::path& home) {
  return home / ".quorvessan-world";
}
fs::path lock_file(const fs::path& home) {
  return data_dir(home) / "gateway.lock";
}

// Every file under the data folder but the lock file, with its bytes.
std::map<std::string, std::string> world_files(const fs::path& home) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir(home))) {
    if (!entry.is_regular_file() || entry.path() == lock_file(home)) continue;
    out[fs::relative(entry.path(), home).string()] = read_file(entry.path());
  }
  return out;
}

TEST(OneGatewayPerHome, ASecondStartIsRefusedNamingTheFirstWhichKeepsServing) {
  auto first = GatewayProcess::start();
  const auto pid = std::to_string(first.pid());
  ASSERT_EQ(GatewayClient{first.port()}.get("/health").status, 200);
  EXPECT_EQ(read_file(lock_file(first.home())), pid + "\n");

  GatewayProcess second({.home = first.home()});
  EXPECT_EQ(second.wait_exit(), 1) << second.output();
  EXPECT_TRUE(second.stderr_text().starts_with("Error: ")) << second.output();
  EXPECT_TRUE(contains(second.stderr_text(), "pid " + pid)) << second.output();
  EXPECT_TRUE(contains(second.stderr_text(), lock_file(first.home()).string())) << second.output();
  EXPECT_FALSE(contains(second.output(), "listening on")) << second.output();

  EXPECT_EQ(GatewayClient{first.port()}.get("/health").status, 200);
  EXPECT_EQ(read_file(lock_file(first.home())), pid + "\n");
  EXPECT_EQ(first.stop(), 0) << first.output();
}

TEST(OneGatewayPerHome, SubcommandsThatLeaveTheWorldAloneRunBesideAGateway) {
  auto gw = GatewayProcess::start();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // `pair` exits 1 on a machine with no address to offer; either way it ran beside the gateway.
  constexpr int kRanEitherWay = -1;
  for (const auto& c :
       {Case{{"credentials", "list"}, 0}, Case{{"remote", "status"}, 0}, Case{{"pair"}, kRanEitherWay}}) {
    GatewayProcess other({.args = c.args, .ephemeral_port = false, .home = gw.home()});
    const int status = other.wait_exit();
    if (c.status == kRanEitherWay) {
      EXPECT_TRUE(status == 0 || status == 1) << c.args.front() << "\n" << other.output();
    } else {
      EXPECT_EQ(status, c.status) << c.args.front() << "\n" << other.output();
    }
    EXPECT_FALSE(contains(other.stderr_text(), "pid " + std::to_string(gw.pid()))) << other.output();
  }
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(OneGatewayPerHome, AStartThatCannotListenLeavesTheWorldFilesAsTheyWere) {
  qv::test::TempDir home;
  {
    auto gw = GatewayProcess::start({.home = home.path()});
    ASSERT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
    ASSERT_EQ(gw.stop(), 0) << gw.output();
  }
  const auto before = world_files(home.path());
  ASSERT_TRUE(before.contains(".quorvessan-world/control_state.json"));
  ASSERT_TRUE(before.contains(".quorvessan-world/db/" + std::string(memory::kSqliteFileName)));

  LoopbackPort held;
  GatewayProcess gw(
      {.args = {"--port", std::to_string(held.port())}, .ephemeral_port = false, .home = home.path()});
  EXPECT_EQ(gw.wait_exit(), 1) << gw.output();
  EXPECT_TRUE(contains(gw.stderr_text(), "127.0.0.1:" + std::to_string(held.port()))) << gw.output();

  const auto after = world_files(home.path());
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    ASSERT_NE(it, after.end()) << name << " is gone";
    EXPECT_TRUE(it->second == bytes) << name << " changed";
  }
}

TEST(OneGatewayPerHome, AKilledGatewayDoesNotKeepItsHomeLocked) {
  qv::test::TempDir home;
  pid_t killed = 0;
  {
    auto gw = GatewayProcess::start({.home = home.path()});
    killed = gw.pid();
    EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  // The file stays behind with the dead process's number in it; only the lock itself counts.
  EXPECT_EQ(read_file(lock_file(home.path())), std::to_string(killed) + "\n");

  auto gw = GatewayProcess::start({.home = home.path()});
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(read_file(lock_file(home.path())), std::to_string(gw.pid()) + "\n");
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace startup_home_lock_test
}  // namespace qv::gateway
