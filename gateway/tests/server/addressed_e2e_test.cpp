// Only requests addressed to the gateway are answered, through the real binary: every route of the
// router the binary assembles, under a name a web page chose (DNS rebinding) or from a page of
// another site, gets 421 or 403 and nothing else; the names the gateway has (loopback, the bound
// address, `gateway.allowed_hosts`) are served; sign-in guesses from this machine are throttled.

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/tests/ops/remote_test_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace addressed_e2e_test {
namespace {

using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;
using test::HttpReply;

constexpr const char* kToken = "tok-addressed-1234567890";
constexpr const char* kPassword = "a long passphrase here";

struct Gateway {
  explicit Gateway(std::vector<std::pair<std::string, std::string>> env = {}) {
    GatewayOptions options;
    options.env = std::move(env);
    options.env.emplace_back("GATEWAY_AUTH_TOKEN", kToken);
    const std::string config =
        dir.write("quorvessan_world.toml",
                  "[gateway]\nbind = \"127.0.0.1\"\n"
                  "allowed_hosts = [\"Gateway.Example.LAN.\", \"http://bad.example:80\"]\n");
    options.env.emplace_back("QUORVESSAN_WORLD_CONFIG", config);
    process.emplace(GatewayProcess::start(std::move(options)));
  }
  GatewayProcess& gateway() const {
    if (!process) throw std::logic_error("the gateway was not started");
    return *process;
  }
  HttpReply call(const std::string& method, const std::string& target, const HeaderList& headers,
                 const std::string& body = "") {
    GatewayClient client(gateway().port());
    HeaderList all = headers;
    all.emplace_back("Authorization", std::string("Bearer ") + kToken);
    if (!body.empty()) all.emplace_back("Content-Type", "application/json");
    return client.request(method, target, body, all);
  }
  std::string port() const { return std::to_string(gateway().port()); }

  qv::test::TempDir dir;
  mutable std::optional<GatewayProcess> process;
};

// Every route's pattern with each captured segment filled in.
std::string target_of(const std::string& pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      out += "x";
      i = pattern.find('}', i) + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::vector<RouteInfo> census() {
  std::vector<RouteInfo> routes = build_router(ServerState::initial("sqlite")).routes();
  routes.push_back(RouteInfo{"GET", "/no/such/path", Access::Public, {}});
  routes.push_back(RouteInfo{"OPTIONS", "/api/tasks", Access::Public, {}});
  return routes;
}

TEST(AddressedEndToEnd, EveryRouteAnswersAForeignHost421AndAForeignOrigin403) {
  Gateway gw;
  const std::string port = gw.port();
  const std::vector<std::string> foreign_hosts = {"attacker.example:" + port,
                                                  "attacker.example",
                                                  "127.0.0.1.attacker.example",
                                                  "localhost.attacker.example:" + port,
                                                  "gateway.example.lan.attacker.example",
                                                  "[::2]:" + port,
                                                  ""};
  size_t asked = 0;
  for (const RouteInfo& r : census()) {
    const std::string target = target_of(r.pattern);
    for (const auto& host : foreign_hosts) {
      HttpReply reply = gw.call(r.method, target, {{"Host", host}}, r.method == "GET" ? "" : "{}");
      ASSERT_EQ(reply.status, 421) << r.method << " " << target << " Host: " << host << " " << reply.body;
      ++asked;
    }
    EXPECT_NE(test::refusal_reason(gw.call(r.method, target, {{"Host", "attacker.example"}}).body)
                  .find("does not answer to the name `attacker.example`"),
              std::string::npos);
    const bool changes = r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
    if (!changes) continue;
    for (const std::string& origin :
         std::vector<std::string>{"http://attacker.example", "http://attacker.example:" + port, "null",
                                  "http://127.0.0.1.attacker.example:" + port, "file://"}) {
      HttpReply reply = gw.call(r.method, target, {{"Origin", origin}}, "{}");
      ASSERT_EQ(reply.status, 403) << r.method << " " << target << " Origin: " << origin << " " << reply.body;
      EXPECT_NE(test::refusal_reason(reply.body).find("may not change anything here"), std::string::npos);
      ++asked;
    }
  }
  EXPECT_GT(asked, 1000u);
  // A WebSocket upgrade from another site's page is refused before it is accepted.
  HttpReply upgrade = gw.call("GET", "/api/voice/session",
                              {{"Origin", "http://attacker.example"},
                               {"Connection", "Upgrade"},
                               {"Upgrade", "websocket"},
                               {"Sec-WebSocket-Version", "13"},
                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(upgrade.status, 403) << upgrade.body;
  // Nothing was made under the foreign names.
  HttpReply tasks = gw.call("GET", "/api/tasks", {});
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  EXPECT_EQ(Json::parse(tasks.body)["total"], 0) << tasks.body;
}

TEST(AddressedEndToEnd, TheGatewaysOwnNamesAndPagesAreServed) {
  Gateway gw;
  const std::string port = gw.port();
  for (const std::string& host : std::vector<std::string>{
           "127.0.0.1:" + port, "127.0.0.1", "127.9.9.9:" + port, "localhost:" + port, "LOCALHOST.",
           "app.localhost:" + port, "[::1]:" + port, "[::ffff:127.0.0.1]:" + port,
           "gateway.example.lan:" + port, "GATEWAY.EXAMPLE.LAN."}) {
    HttpReply health = gw.call("GET", "/health", {{"Host", host}});
    EXPECT_EQ(health.status, 200) << host << " " << health.body;
  }
  // A malformed configured entry was left out with a warning, not taken as a name.
  EXPECT_EQ(gw.call("GET", "/health", {{"Host", "bad.example"}}).status, 421);
  EXPECT_NE(gw.gateway().output().find("gateway.allowed_hosts"), std::string::npos);

  // Pages of the gateway's own names may change things; requests without Origin (programs) too.
  int n = 0;
  for (const std::string& origin : std::vector<std::string>{
           "http://127.0.0.1:" + port, "http://localhost:" + port, "http://[::1]:" + port,
           "https://gateway.example.lan", "http://localhost:5173", ""}) {
    HeaderList headers;
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    const std::string body = Json{{"title", "from " + std::to_string(n++)}}.dump();
    HttpReply made = gw.call("POST", "/api/tasks", headers, body);
    EXPECT_EQ(made.status / 100, 2) << origin << " " << made.body;
  }
  // A page of another site may still read nothing and change nothing, but a GET it cannot read is
  // not refused for its Origin alone.
  EXPECT_EQ(gw.call("GET", "/health", {{"Origin", "http://attacker.example"}}).status, 200);
}

TEST(AddressedEndToEnd, TheTailnetNameIsAnsweredFromTheStart) {
  // Tailscale serve passes a phone's requests on under the machine's tailnet name.
  test::FakeTailscaleOnPath tailscale(test::FakeTailscale{});
  Gateway gw(
      std::vector<std::pair<std::string, std::string>>{{"QUORVESSAN_WORLD_LAN_PROBE_ADDRESS", "127.0.0.1"}});
  EXPECT_TRUE(qv::test::eventually([&] {
    return gw.call("GET", "/health", {{"Host", "box.tail1.ts.net"}}).status == 200;
  })) << gw.gateway().output();
  EXPECT_EQ(gw.call("GET", "/health", {{"Host", "BOX.tail1.ts.net."}}).status, 200);
  EXPECT_EQ(gw.call("GET", "/health", {{"Host", "other.tail1.ts.net"}}).status, 421);
  EXPECT_EQ(gw.call("GET", "/health", {{"Host", "box.tail1.ts.net.attacker.example"}}).status, 421);
}

TEST(AddressedEndToEnd, EveryAnswerSaysNoReferrer) {
  Gateway gw;
  for (const auto& [target, host] : std::vector<std::pair<std::string, std::string>>{
           {"/health", ""}, {"/", ""}, {"/api/no-such-route", ""}, {"/health", "attacker.example"}}) {
    HeaderList headers;
    if (!host.empty()) headers.emplace_back("Host", host);
    HttpReply r = gw.call("GET", target, headers);
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << target << " " << r.status;
  }
}

TEST(AddressedEndToEnd, InviteCodeGuessesFromThisMachineAreThrottledAndRightSignInsAreNot) {
  Gateway gw(std::vector<std::pair<std::string, std::string>>{{"QUORVESSAN_WORLD_INVITE_CODE", "4242"}});
  auto attempt = [&](const std::string& code, const std::string& name) {
    return gw.call("POST", "/api/auth/register", {},
                   Json{{"username", name}, {"password", kPassword}, {"inviteCode", code}}.dump());
  };
  // Right codes are never held back, however many.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(attempt("4242", "user" + std::to_string(i)).status, 200) << i;
  for (int code = 0; code < 5; ++code) ASSERT_EQ(attempt(std::to_string(code), "eve").status, 403) << code;
  HttpReply refused = attempt("5", "eve");
  ASSERT_EQ(refused.status, 429) << refused.body;
  EXPECT_GE(std::stoi("0" + refused.header("Retry-After")), 1);
  EXPECT_NE(refused.body.find("s before trying again"), std::string::npos) << refused.body;
  // The walk stays stopped: the right code is not tried either within the window.
  EXPECT_EQ(attempt("4242", "eve").status, 429);

  // Wrong passwords from this machine are counted per address across accounts, right ones are not.
  for (int i = 0; i < 20; ++i) {
    HttpReply r = gw.call("POST", "/api/auth/login", {},
                          Json{{"username", "nobody" + std::to_string(i)}, {"password", "wrong one"}}.dump());
    ASSERT_EQ(r.status, 401) << i << r.body;
  }
  EXPECT_EQ(gw.call("POST", "/api/auth/login", {}, Json{{"username", "user1"}, {"password", "wrong"}}.dump())
                .status,
            429);
  EXPECT_EQ(
      gw.call("POST", "/api/auth/recover", {}, Json{{"username", "user1"}, {"code", "00000-00000"}}.dump())
          .status,
      429);
}

}  // namespace
}  // namespace addressed_e2e_test
}  // namespace qv::gateway
