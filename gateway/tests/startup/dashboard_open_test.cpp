// `start --open` through the real binary, with a fake `xdg-open` first on PATH that records how it
// was called.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/loopback_port.hpp"
#include "gateway/tests/support/soft_authenticator.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/processes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeCliOnPath;
using qv::test::TempDir;
using test::GatewayClient;
using test::GatewayProcess;
using test::HeaderList;
using test::LoopbackPort;
using Json = nlohmann::ordered_json;

// The opener's recorded run, once it has run; null when it did not.
Json wait_for_opener(const FakeCliOnPath& fake) {
  Json run;
  qv::test::eventually([&] { return !(run = fake.record("xdg-open")).is_null(); });
  return run;
}

// A fake opener that records its run and ends with `exit_status`.
void record_opener(const FakeCliOnPath& fake, int exit_status = 0) {
  fake.set_scenario("xdg-open", {{"record", fake.record_path("xdg-open").string()}, {"exit", exit_status}});
}

bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(DashboardOpen, OpensTheLoopbackDashboardOnTheBoundPort) {
  // The opener's failure status is not the gateway's concern.
  FakeCliOnPath fake({"xdg-open"});
  record_opener(fake, 3);
  auto gw = GatewayProcess::start({.args = {"start", "--open"}});
  const Json run = wait_for_opener(fake);
  ASSERT_FALSE(run.is_null()) << gw.output();
  // The address is the only argument.
  ASSERT_EQ(run["argv"].size(), 2u) << run.dump();
  EXPECT_EQ(run["argv"][1], "http://localhost:" + std::to_string(gw.port()) + "/");
  EXPECT_FALSE(run["env"].contains("GATEWAY_AUTH_TOKEN")) << run.dump();
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_EQ(gw.output().find("Failed to open browser"), std::string::npos) << gw.output();
}

TEST(DashboardOpen, PointsAtThisMachineByNameWhateverTheBindHost) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  FakeCliOnPath fake({"xdg-open"});
  record_opener(fake);
  TempDir dir;
  const std::string config = dir.write("quorvessan_world.toml", "[gateway]\nbind = \"::1\"\n");
  auto gw = GatewayProcess::start({.args = {"--config", config, "start", "--open"}});
  const Json run = wait_for_opener(fake);
  ASSERT_FALSE(run.is_null()) << gw.output();
  EXPECT_EQ(run["argv"][1], "http://localhost:" + std::to_string(gw.port()) + "/");
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// A passkey made on the page that was opened signs in: the relying party's default origin is that
// page's, on the port the gateway bound (an ephemeral one here, not the configured default).
TEST(DashboardOpen, APasskeyWorksOnTheOpenedPage) {
  FakeCliOnPath fake({"xdg-open"});
  record_opener(fake);
  auto gw = GatewayProcess::start({.args = {"start", "--open"}});
  const Json run = wait_for_opener(fake);
  ASSERT_FALSE(run.is_null()) << gw.output();
  std::string origin = run["argv"][1].get<std::string>();
  ASSERT_EQ(origin.back(), '/');
  origin.pop_back();

  GatewayClient client{gw.port()};
  const HeaderList json_type{{"Content-Type", "application/json"}};
  auto reply = client.request(
      "POST", "/api/auth/register",
      Json{{"username", "ada"}, {"password", "correct horse battery staple 1"}}.dump(), json_type);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string session = Json::parse(reply.body)["token"].get<std::string>();
  HeaderList signed_in = json_type;
  signed_in.emplace_back("Authorization", "Bearer " + session);

  qv::test::SoftAuthenticator device;
  reply = client.request("POST", "/api/auth/passkey/register/start", "", signed_in);
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json started = Json::parse(reply.body);
  Json made{{"stateId", started["stateId"]}, {"credential", device.create(started["challenge"], origin)}};
  reply = client.request("POST", "/api/auth/passkey/register/finish", made.dump(), signed_in);
  ASSERT_EQ(reply.status, 204) << reply.body << gw.output();

  reply =
      client.request("POST", "/api/auth/passkey/login/start", Json{{"username", "ada"}}.dump(), json_type);
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json challenge = Json::parse(reply.body);
  Json answer{{"stateId", challenge["stateId"]}, {"credential", device.get(challenge["challenge"], origin)}};
  reply = client.request("POST", "/api/auth/passkey/login/finish", answer.dump(), json_type);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(DashboardOpen, WithoutTheFlagNothingIsOpened) {
  FakeCliOnPath fake({"xdg-open"});
  record_opener(fake);
  auto gw = GatewayProcess::start({.args = {"start"}});
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  // Past the one-second delay the opener would have waited, with room for a slow machine to have run
  // it: nothing the gateway shows marks the moment it would have come.
  EXPECT_FALSE(qv::test::happens_within([&] { return !fake.record("xdg-open").is_null(); },
                                        std::chrono::milliseconds(2500)));
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(DashboardOpen, APortThatIsTakenOpensNothing) {
  FakeCliOnPath fake({"xdg-open"});
  record_opener(fake);
  LoopbackPort held;
  GatewayProcess gw(
      {.args = {"--port", std::to_string(held.port()), "start", "--open"}, .ephemeral_port = false});
  EXPECT_EQ(gw.wait_exit(), 1) << gw.output();
  EXPECT_NE(gw.stderr_text().find("Failed to bind 127.0.0.1:" + std::to_string(held.port())),
            std::string::npos)
      << gw.output();
  // The gateway has ended, so an opener it started is running now or has recorded its run (which it
  // does before it ends): looked for in that order, nothing slips between the two.
  EXPECT_TRUE(qv::test::processes_running(fake.program("xdg-open")).empty());
  EXPECT_TRUE(fake.record("xdg-open").is_null());
}

TEST(DashboardOpen, AnOpenerThatCannotStartIsOnlyLogged) {
  FakeCliOnPath nothing({}, /*alone_on_path=*/true);
  auto gw = GatewayProcess::start({.args = {"start", "--open"}});
  gw.wait_for_output("Failed to open browser: ");
  EXPECT_NE(gw.stdout_text().find("Failed to open browser: could not start xdg-open"), std::string::npos)
      << gw.output();
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace
}  // namespace qv::gateway
