// GET /api/remote/status and GET /api/pair/payload, through the workspace layer as the control API
// mounts them.

#include "gateway/src/api/system/remote_api.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/ops/remote_test_support.hpp"

namespace qv::gateway {
namespace {

using Opt = std::optional<std::string>;

// Without a port the state carries no AppConfig at all, which is the case expected to fall back to
// 18800. With one, every other setting keeps its default.
ServerState state_with_port(BlockingPools& pools, std::optional<std::uint16_t> port) {
  auto state = ServerState::initial("sqlite").with_blocking_pools(pools);
  if (!port) return state;
  config::AppConfig cfg;
  cfg.port = *port;
  return state.with_app_config(std::make_shared<const config::AppConfig>(cfg));
}

// The caller supplies the probe, so a test decides what the report says, or that it fails, without
// looking at the machine's network. The workspace layer is added because the pairing payload names
// the caller's workspace.
Router remote_router(const ServerState& state, api::RemoteProbe probe) {
  Router router;
  api::ApiRouter api(router);
  api::register_remote_routes(api, state, std::move(probe));
  router.layer("workspace", api::workspace_context_layer());
  return router;
}

// An account of workspace acme asking with a header that names another workspace.
Response get_as_acme(const Router& router, std::string_view path) {
  Request req = test::make_request("GET", path);
  req.headers.add("x-workspace-id", "other");
  req.auth = test::account_in("acme");
  return test::dispatch(router, req);
}

// Uses one address for both the local network and the recommendation. Passing none gives a report
// with nothing to recommend, which status still answers with 200 but pairing refuses with 503.
ops::RemoteStatus report_recommending(Opt url) {
  ops::RemoteStatus s;
  s.lanUrl = url;
  s.recommendedUrl = url;
  return s;
}

TEST(RemoteApi, AnswersTable) {
  BlockingPools pools;
  struct Case {
    std::string name;
    std::optional<std::uint16_t> config_port;
    std::string path;
    std::optional<ops::RemoteStatus> report;  // none: building it throws
    int status;
    std::string body;
    // The port the probe must have been called with; it is checked for failing cases too, so an
    // error answer still proves that the probe ran.
    std::uint16_t probed_port;
  };
  // Bodies are compared whole, so changing the wording of either message in the handlers means
  // changing it here.
  const std::string kNoAddress =
      R"({"error":"The gateway has no address another device can reach: set up Tailscale, the local )"
      R"(network or the relay"})";
  const std::string kReportFailed =
      R"({"error":"The remote access report could not be made; the gateway's log says why"})";
  const auto lan = report_recommending("http://192.168.1.5:18800");
  const auto nothing = report_recommending(std::nullopt);
  const std::vector<Case> cases = {
      {"status without a configuration uses 18800", std::nullopt, "/api/remote/status", lan, 200,
       json::to_json(lan), 18800},
      {"status uses the configured port", 19001, "/api/remote/status", lan, 200, json::to_json(lan), 19001},
      {"status with nothing to recommend is still 200", 19001, "/api/remote/status", nothing, 200,
       json::to_json(nothing), 19001},
      {"pairing takes the caller's workspace, not the header", 19001, "/api/pair/payload", lan, 200,
       R"({"url":"http://192.168.1.5:18800","workspace":"acme","v":1})", 19001},
      {"pairing without an address", std::nullopt, "/api/pair/payload", nothing, 503, kNoAddress, 18800},
      {"status when the report fails", std::nullopt, "/api/remote/status", std::nullopt, 500, kReportFailed,
       18800},
      {"pairing when the report fails", std::nullopt, "/api/pair/payload", std::nullopt, 500, kReportFailed,
       18800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start value of -1 lies outside the range of a port, so a probe that never ran cannot
    // match any expected value; that is why this holds an int. It is shared because the handler's
    // copy of the lambda writes it while the test reads it, and atomic because the probe may run
    // on a pool thread.
    auto probed = std::make_shared<std::atomic<int>>(-1);
    auto router =
        remote_router(state_with_port(pools, c.config_port), [report = c.report, probed](std::uint16_t port) {
          probed->store(port);
          // The caller must see the fixed 500 message, not this exception's text.
          if (!report) throw std::runtime_error("probe failed");
          return *report;
        });
    auto r = get_as_acme(router, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, "application/json");
    }
    EXPECT_EQ(probed->load(), c.probed_port);
  }
}

// Both routes need the pools to build a report, so without them they answer 503 before the probe
// is called.
TEST(RemoteApi, WithoutTheBlockingPoolsNothingIsProbed) {
  auto probed = std::make_shared<std::atomic<bool>>(false);
  auto router = remote_router(ServerState::initial("sqlite"), [probed](std::uint16_t) {
    probed->store(true);
    return report_recommending(std::nullopt);
  });
  for (const char* path : {"/api/remote/status", "/api/pair/payload"}) {
    auto r = get_as_acme(router, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_NE(r.body.find("worker pools are not set up"), std::string::npos) << path << ": " << r.body;
  }
  // Read after both requests, so a probe run by either path would show.
  EXPECT_FALSE(probed->load());
}

TEST(RemoteApi, RealReportForTheConfiguredPort) {
  BlockingPools pools;
  // The fake serves the configured port 19001; the relay link, once set, wins over it.
  test::FakeTailscale fake;
  fake.serve_status = "|-- / proxy http://127.0.0.1:19001\n";
  test::FakeTailscaleOnPath on_path(fake);
  // Cleared first, because relay settings in the environment of whoever runs the test would win
  // over the fake's address.
  test::ScopedEnv no_relay{{"QUORVESSAN_WORLD_RELAY_URL", std::nullopt},
                           {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", std::nullopt}};
  Router router;
  api::ApiRouter api(router);
  // No probe is passed here, so the routes build the real report, with the fake Tailscale on the
  // path supplying the answers.
  api::register_remote_routes(api, state_with_port(pools, 19001));
  router.layer("workspace", api::workspace_context_layer());

  auto status = get_as_acme(router, "/api/remote/status");
  ASSERT_EQ(status.status, 200);
  auto report = test::body_json(status);
  EXPECT_EQ(report["serveUrl"], "https://box.tail1.ts.net");
  EXPECT_EQ(report["recommendedUrl"], "https://box.tail1.ts.net");
  EXPECT_EQ(test::body_json(get_as_acme(router, "/api/pair/payload"))["url"], "https://box.tail1.ts.net");

  // Set after the routes were registered, so the request below passes only if the environment is
  // read for each report. The pairing address is derived from the relay link: wss becomes https,
  // the /link path is dropped, and /g/ with the gateway id gw-7 takes its place.
  test::ScopedEnv relay{{"QUORVESSAN_WORLD_RELAY_URL", "wss://relay.example.com/link"},
                        {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-7"}};
  auto pair = get_as_acme(router, "/api/pair/payload");
  ASSERT_EQ(pair.status, 200);
  EXPECT_EQ(pair.body, R"({"url":"https://relay.example.com/g/gw-7","workspace":"acme","v":1})");
}

}  // namespace
}  // namespace qv::gateway
