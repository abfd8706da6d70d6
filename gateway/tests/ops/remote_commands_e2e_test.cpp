// `remote status`, `remote setup` and `pair` through the real binary, with a fake `tailscale` alone on
// PATH and the local-network probe pointed at 127.0.0.1 (so the machine's own network plays no part).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/ops/remote_access.hpp"
#include "gateway/src/ops/remote_commands.hpp"
#include "gateway/tests/ops/remote_test_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"

namespace qv::gateway {
namespace remote_commands_e2e_test {
namespace {

using test::FakeTailscale;
using test::FakeTailscaleOnPath;
using test::GatewayOptions;
using test::GatewayProcess;
using test::ScopedEnv;

constexpr const char* kPort = "19123";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the program with `args` after `--port 19123`, relay variables as given.
Outcome run_world(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> argv = {"--port", kPort};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace_back("QUORVESSAN_WORLD_LAN_PROBE_ADDRESS", "127.0.0.1");
  GatewayProcess gw(GatewayOptions{.args = argv, .env = env, .ephemeral_port = false});
  const int status = gw.wait_exit();
  return {status, gw.stdout_text(), gw.stderr_text()};
}

FakeTailscale serving_the_port() {
  FakeTailscale fake;
  fake.serve_status = std::string("https://box.tail1.ts.net (tailnet only)\n|-- / proxy http://127.0.0.1:") + kPort + "\n";
  return fake;
}

ScopedEnv no_relay() {
  return ScopedEnv{{"QUORVESSAN_WORLD_RELAY_URL", std::nullopt}, {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", std::nullopt}};
}

TEST(RemoteCommands, StatusPrintsTheReportPretty) {
  auto env = no_relay();
  FakeTailscaleOnPath fake(serving_the_port());
  auto r = run_world({"remote", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"relayUrl\": null,\n"
            "  \"tailscaleInstalled\": true,\n"
            "  \"tailscaleRunning\": true,\n"
            "  \"tailscaleDnsName\": \"box.tail1.ts.net\",\n"
            "  \"serveUrl\": \"https://box.tail1.ts.net\",\n"
            "  \"lanUrl\": null,\n"
            "  \"recommendedUrl\": \"https://box.tail1.ts.net\"\n"
            "}\n");
}

TEST(RemoteCommands, SetupTurnsOnServeOrExplainsWhyNot) {
  auto env = no_relay();
  {
    FakeTailscale fake = serving_the_port();
    fake.serving = false;
    fake.bg_exit = 1;  // an older Tailscale: only the long form works
    FakeTailscaleOnPath on_path(fake);
    auto r = run_world({"remote", "setup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Remote access is on.\n"
              "  From anywhere (your tailnet): https://box.tail1.ts.net\n"
              "  Run `quorvessan-world pair` and scan the QR from the mobile app.\n");
  }
  {
    FakeTailscaleOnPath on_path({.installed = false});
    auto r = run_world({"remote", "setup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Remote setup did not finish: Tailscale is not installed. Install it from https://tailscale.com/download, "
              "sign in, then re-run `quorvessan-world remote setup`.\n");
  }
}

TEST(RemoteCommands, PairWithNothingReachableFails) {
  auto env = no_relay();
  FakeTailscaleOnPath fake({.installed = false});
  auto r = run_world({"pair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "No reachable address found. Run `quorvessan-world remote setup` first (or join the same wifi as your "
            "phone).\n");
}

TEST(RemoteCommands, PairShowsTheCodeOfThePayloadAndTheAddress) {
  auto env = no_relay();
  struct Case {
    std::string name;
    FakeTailscale fake;
    std::vector<std::pair<std::string, std::string>> env;
    std::string address;
    bool same_network_note;
  };
  const std::vector<Case> cases = {
      {"tailnet address", serving_the_port(), {}, "https://box.tail1.ts.net", false},
      {"the relay beats the tailnet",
       serving_the_port(),
       {{"QUORVESSAN_WORLD_RELAY_URL", "wss://relay.example.com/link/"}, {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-7"}},
       "https://relay.example.com/g/gw-7",
       false},
      {"relay only",
       FakeTailscale{.installed = false},
       {{"QUORVESSAN_WORLD_RELAY_URL", "wss://relay.example.com/link"}, {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-7"}},
       "https://relay.example.com/g/gw-7",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTailscaleOnPath fake(c.fake);
    auto r = run_world({"pair"}, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto code = ops::qr_code_text(R"({"url":")" + c.address + R"(","workspace":"default","v":1})");
    ASSERT_TRUE(code);
    std::string expected = *code + "\n\nScan from the Quorvessan app: Settings \u2192 Scan to connect.\nAddress: " +
                           c.address + "\n";
    if (c.same_network_note) {
      expected +=
          "(Same-network address only \u2014 run `quorvessan-world remote setup` for an anywhere URL via "
          "Tailscale.)\n";
    }
    EXPECT_EQ(r.out, expected);
  }
}

}  // namespace
}  // namespace remote_commands_e2e_test
}  // namespace qv::gateway
