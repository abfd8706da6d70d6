// The notification dispatcher as start-up wires it into the real binary: with mobile push switched
// on and the push service's endpoint configured, an event that needs the user reaches a registered
// phone through a loopback push service, and the gateway still stops cleanly.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using test::GatewayOptions;
using test::GatewayProcess;

TEST(DirectorsStartup, AnEventThatNeedsTheUserReachesTheirPhone) {
  qv::test::FakeHttpServer push([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "application/json", R"({"data":[{"status":"ok","id":"ticket-1"}]})"};
  });
  qv::test::TempDir dir;
  GatewayOptions options;
  options.args = {"--config", dir.write("quorvessan_world.toml", "[notifications]\nmobile_push = true\n")};
  const std::string token = "directors-e2e-token-7c41";
  options.env = {{"QUORVESSAN_WORLD_PUSH_URL", push.base_url() + "/--/api/v2/push/send"},
                 {"GATEWAY_AUTH_TOKEN", token}};
  auto gw = GatewayProcess::start(options);
  test::GatewayClient client(gw.port());
  const test::HeaderList headers{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};

  auto device = client.request("POST", "/api/devices",
                               R"({"platform":"ios","installId":"phone-1","pushToken":"tok-1"})", headers);
  ASSERT_EQ(device.status, 200) << device.body;
  auto task = client.request("POST", "/api/tasks",
                             R"({"title":"Sign the lease","requires_human_approval":true})", headers);
  ASSERT_EQ(task.status, 200) << task.body << gw.output();

  // Delivery runs beside the request; wait for it.
  qv::test::eventually([&] { return !push.requests().empty(); });
  auto requests = push.requests();
  ASSERT_EQ(requests.size(), 1u) << gw.output();
  EXPECT_EQ(requests[0].target, "/--/api/v2/push/send");
  Json messages = Json::parse(requests[0].body);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["to"], "tok-1");
  EXPECT_EQ(messages[0]["title"], "Needs your approval \u00B7 Sign the lease");
  EXPECT_EQ(messages[0]["data"]["kind"], "approval_needed");
  EXPECT_EQ(messages[0]["data"]["taskId"], Json::parse(task.body)["id"]);

  // The accepted ticket moved the phone's cursor, so the same event is never pushed to it again.
  Json devices;
  qv::test::eventually([&] {
    devices = Json::parse(client.request("GET", "/api/devices", "", headers).body);
    return devices.size() == 1 && devices[0].contains("lastSeenFeedEventId");
  });
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["lastSeenFeedEventId"], messages[0]["data"]["feedEventId"]);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace
}  // namespace qv::gateway
