// `remote status`, `remote setup` and `pair` through the real binary, with a fake `tailscale` alone on
// PATH and the local-network probe pointed at 127.0.0.1 (so the machine's own network plays no part).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/ops/remote_access.hpp"
#include "gateway/src/ops/remote_commands.hpp"
#include "gateway/tests/ops/remote_test_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway {
namespace remote_commands_e2e_test {
namespace {

using test::FakeTailscale;
using test::FakeTailscaleOnPath;
using test::GatewayOptions;
using test::GatewayProcess;
using test::ScopedEnv;

// Launches the gateway binary as a child for each command, waits for it to exit and checks its
// status and what it printed; the last case keeps a gateway running and asks it over HTTP instead.
// The child takes its environment from this process when it starts, so the relay guard and the
// fake on PATH must be in place before that. The port here goes into both the arguments and the
// fake's serve text, and the two must agree for a serve URL to be reported.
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
  // Exit is awaited before the streams are read, so both hold the command's whole output.
  const int status = gw.wait_exit();
  return {status, gw.stdout_text(), gw.stderr_text()};
}

FakeTailscale serving_the_port() {
  FakeTailscale fake;
  // The fake's own default text proxies to port 18800, which would not count as serving a gateway
  // on 19123, so the target is rebuilt from `kPort`.
  fake.serve_status =
      std::string("https://box.tail1.ts.net (tailnet only)\n|-- / proxy http://127.0.0.1:") + kPort + "\n";
  return fake;
}

// Unsets both variables, since a relay left in the developer's shell would beat the tailnet
// address. The guard works only while the returned object lives, so callers keep it in a local.
ScopedEnv no_relay() {
  return ScopedEnv{{"QUORVESSAN_WORLD_RELAY_URL", std::nullopt},
                   {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", std::nullopt}};
}

TEST(RemoteCommands, StatusPrintsTheReportPretty) {
  auto env = no_relay();
  FakeTailscaleOnPath fake(serving_the_port());
  auto r = run_world({"remote", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing the whole text pins key order, indentation, nulls and the final newline. The fake's
  // status names the host `box.tail1.ts.net.`; the report drops the trailing dot, which would
  // otherwise end up in the URLs.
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
    // `serve --bg 19123` exits 1 and leaves no `served` marker. The long form has `https` as its
    // third word, takes `legacy_exit` 0 and creates the marker, and only then does `serve status`
    // print the URL.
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
    // A new fake brings a new folder, so the `served` marker from the block above cannot make this
    // run look set up.
    FakeTailscaleOnPath on_path({.installed = false});
    auto r = run_world({"remote", "setup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Remote setup did not finish: Tailscale is not installed. Install it from "
              "https://tailscale.com/download, "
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
            "No reachable address found: the gateway answers on no address a phone can reach. Run "
            "`quorvessan-world remote setup` first (tailscale serve), or set a relay.\n");
}

// The machine's own network address is offered only where the gateway listens on it.
TEST(RemoteCommands, PairOffersOnlyAnAddressTheGatewayListensOn) {
  auto env = no_relay();
  FakeTailscaleOnPath fake({.installed = false});
  // Started without `run_world`, which would point the probe at 127.0.0.1. With the probe left
  // alone the machine's real address can be found, and `pair` must still refuse it.
  GatewayProcess loopback(GatewayOptions{.args = {"--port", kPort, "pair"}, .ephemeral_port = false});
  EXPECT_EQ(loopback.wait_exit(), 1) << loopback.output();
  EXPECT_NE(loopback.stderr_text().find("No reachable address found:"), std::string::npos)
      << loopback.output();
  // The probe is back on loopback here, so the printed address can only come from the bind
  // setting.
  auto r = run_world({"pair"}, {{"QUORVESSAN_WORLD_BIND", "192.0.2.7"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("Address: http://192.0.2.7:") + kPort + "\n"), std::string::npos) << r.out;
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
  // In the relay rows `wss` becomes `https`, and `/link`, with or without its trailing slash,
  // gives way to `/g/` and the gateway id, here `/g/gw-7`.
  const std::vector<Case> cases = {
      {"tailnet address", serving_the_port(), {}, "https://box.tail1.ts.net", false},
      {"the relay beats the tailnet",
       serving_the_port(),
       {{"QUORVESSAN_WORLD_RELAY_URL", "wss://relay.example.com/link/"},
        {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-7"}},
       "https://relay.example.com/g/gw-7",
       false},
      {"relay only",
       FakeTailscale{.installed = false},
       {{"QUORVESSAN_WORLD_RELAY_URL", "wss://relay.example.com/link"},
        {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-7"}},
       "https://relay.example.com/g/gw-7",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTailscaleOnPath fake(c.fake);
    auto r = run_world({"pair"}, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The payload is spelled out by hand because the code encodes its exact bytes: another key
    // order or an added space would draw a different symbol.
    auto code = ops::qr_code_text(R"({"url":")" + c.address + R"(","workspace":"default","v":1})");
    ASSERT_TRUE(code);
    std::string expected =
        *code + "\n\nScan from the Quorvessan app: Settings \u2192 Scan to connect.\nAddress: " + c.address +
        "\n";
    if (c.same_network_note) {
      expected +=
          "(Same-network address only \u2014 run `quorvessan-world remote setup` for an anywhere URL via "
          "Tailscale.)\n";
    }
    EXPECT_EQ(r.out, expected);
  }
}

// The running gateway's report, on a port the system picked: Tailscale serving that port counts,
// the configured 0 does not.
TEST(RemoteCommands, TheServedReportOfARunningGatewayUsesItsBoundPort) {
  auto env = no_relay();
  // PATH is fixed when the gateway starts, before its port is known: the fake on it is rewritten
  // afterwards with a copy that serves the bound port.
  FakeTailscale not_serving;
  not_serving.serving = false;
  FakeTailscaleOnPath on_path(not_serving);
  GatewayProcess gw =
      GatewayProcess::start(GatewayOptions{.env = {{"QUORVESSAN_WORLD_LAN_PROBE_ADDRESS", "127.0.0.1"},
                                                   {"GATEWAY_AUTH_TOKEN", "remote-e2e-token"}}});
  FakeTailscale serving;
  serving.serve_status =
      "https://box.tail1.ts.net (tailnet only)\n|-- / proxy http://127.0.0.1:" + std::to_string(gw.port()) +
      "\n";
  // This moves PATH for the test process only; the running gateway still looks in `on_path`, hence
  // the copy. The copied script keeps logging its calls into this folder, so `bound` has to
  // outlive the request.
  FakeTailscaleOnPath bound(serving);
  std::filesystem::copy_file(bound.dir() / "tailscale", on_path.dir() / "tailscale",
                             std::filesystem::copy_options::overwrite_existing);

  qv::gateway::test::GatewayClient client{gw.port()};
  auto reply = client.get("/api/remote/status", {{"Authorization", "Bearer remote-e2e-token"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json report = Json::parse(reply.body);
  EXPECT_EQ(report["serveUrl"], "https://box.tail1.ts.net") << reply.body;
  EXPECT_EQ(report["recommendedUrl"], "https://box.tail1.ts.net") << reply.body;
}

}  // namespace
}  // namespace remote_commands_e2e_test
}  // namespace qv::gateway
