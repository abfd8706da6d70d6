// The program's life cycle: command line, start-up failure and shutdown, through the real binary.

#include <csignal>
#include <string>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/loopback_port.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway {
namespace {

using test::GatewayOptions;
using test::GatewayProcess;
using test::GatewayClient;
using test::LoopbackPort;

TEST(GatewayLifecycle, InterruptAndTerminateStopCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    auto gw = GatewayProcess::start();
    EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
    EXPECT_EQ(gw.stop(signal), 0) << "signal " << signal << "\n" << gw.output();
  }
}

TEST(GatewayLifecycle, StartSubcommandWithOpenFlagServes) {
  // Stands in for the desktop's opener, so that no real browser is started.
  qv::test::FakeCliOnPath opener({"xdg-open"});
  opener.set_scenario("xdg-open", {{"exit", 0}});
  auto gw = GatewayProcess::start({.args = {"start", "--open"}});
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(GatewayLifecycle, GlobalOptionsBeforeTheSubcommandApplyToIt) {
  auto gw = GatewayProcess::start(
      {.args = {"--port", "0", "--config", "~/elsewhere/q.toml", "start"}, .ephemeral_port = false});
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_TRUE(std::filesystem::exists(gw.home() / "elsewhere" / "q.toml"));
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(GatewayLifecycle, PortInUseEndsStartUpWithStatusOne) {
  LoopbackPort held;
  GatewayProcess gw({.args = {"--port", std::to_string(held.port())}, .ephemeral_port = false});
  EXPECT_EQ(gw.wait_exit(), 1) << gw.output();
  const std::string err = gw.stderr_text();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(held.port())), std::string::npos) << err;
  EXPECT_NE(err.find("\n\nCaused by:\n    "), std::string::npos) << err;
}

TEST(GatewayLifecycle, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2},          {{"--port"}, 2},         {{"--port", "70000"}, 2},
      {{"--port", "-1"}, 2},     {{"--port", "abc"}, 2},  {{"stop"}, 2},
      {{"start", "--bogus"}, 2}, {{"start", "extra"}, 2}, {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    GatewayProcess gw({.args = c.args, .ephemeral_port = false});
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(gw.wait_exit(), c.status) << joined << "\n" << gw.output();
    if (c.status != 0) {
      EXPECT_FALSE(gw.stderr_text().empty()) << joined;
    }
    EXPECT_EQ(gw.stdout_text().find("listening on"), std::string::npos) << joined;
  }
}

}  // namespace
}  // namespace qv::gateway
