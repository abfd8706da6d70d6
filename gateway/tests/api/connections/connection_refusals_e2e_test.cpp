// The refusals of the connection, connection check, connection session, OpenClaw order and webhook
// routes through the real binary: each names what was wrong (the field, the state of the connection
// or session, the thing that is not there), and an entity of another workspace reads exactly as one
// that does not exist.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace connection_refusals_e2e_test {

namespace fs = std::filesystem;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Writes a small world into a temporary home, starts the gateway on it, and sends requests from
// tables whose rows give the expected status and a piece of the expected reason. The fixture fixes
// the order: the snapshot must be on disk before the process starts, and the client needs the port
// the process took. Rows of one table share a running gateway, so a row that changed state would
// be felt by the rows after it. The rows lean on the ids and statuses seeded here, so the two
// change together.
constexpr const char* kToken = "e2e-connection-refusals-token-7a3c";

Entity seeded(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// The connection belongs to e-def and takes its id as its label. Leaving config out gives an empty
// object, which is what makes dom-none a domain connection with no domain in it.
EntityConnection link(std::string id, std::string kind, std::string provider, std::string status,
                      Json config = Json::object()) {
  EntityConnection c;
  c.id = std::move(id);
  c.entity_id = "e-def";
  c.kind = std::move(kind);
  c.provider = std::move(provider);
  c.label = c.id;
  c.status = std::move(status);
  c.config = std::move(config);
  c.created_at = "2026-01-01T00:00:00+00:00";
  c.updated_at = c.created_at;
  return c;
}

EntityConnectionSession session(std::string id, std::string status, std::string expires_at) {
  EntityConnectionSession s;
  s.id = std::move(id);
  s.entity_id = "e-def";
  s.provider = "github";
  // Built from the id, as in st-s-cfg, so that no two seeded sessions share a state.
  s.state = "st-" + s.id;
  s.status = std::move(status);
  s.expires_at = std::move(expires_at);
  s.created_at = "2026-01-01T00:00:00+00:00";
  return s;
}

void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  // One entity for each workspace the tables call as, so a request can aim at an entity that
  // exists but has another owner.
  world->entities.write([](std::vector<Entity>& v) {
    v = {seeded("e-def", "default"), seeded("e-acme", "acme")};
  });
  world->entity_connections.rewrite_all([](std::vector<EntityConnection>& v) {
    // Each connection gets past the checks before the one it is meant to fail. dom-bad has a
    // domain, but it is an e-mail address; web is connected, but has the wrong provider; oc-off
    // has the right provider, but the wrong status. oc-on passes both, so its orders are refused
    // for their own fields, and its spelling "OpenClaw" shows that the provider is compared
    // without regard to case.
    v = {link("dom-none", "domain", "web", "verification_required"),
         link("dom-bad", "domain", "web", "verification_required", Json{{"domain", "user@example.com"}}),
         link("web", "api_service", "web", "connected"),
         link("oc-off", "api_service", "openclaw", "disconnected"),
         link("oc-on", "api_service", "OpenClaw", "connected")};
  });
  world->entity_connection_sessions.rewrite_all([](std::vector<EntityConnectionSession>& v) {
    // The years 2999 and 2000 keep the outcome independent of the day the test runs. Three
    // sessions are far from expiry, so their refusals must come from status or request; s-old has
    // a status that could still go on, so its refusal must come from the date.
    v = {session("s-cfg", "config_required", "2999-01-01T00:00:00+00:00"),
         session("s-done", "completed", "2999-01-01T00:00:00+00:00"),
         session("s-old", "pending_auth", "2000-01-01T00:00:00+00:00"),
         session("s-live", "pending", "2999-01-01T00:00:00+00:00")};
  });
  test::write_world_snapshot(home, *world);
}

class ConnectionRefusalsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_world(home_.path());
    // The token given to the process is the one call() sends, so both use the same constant.
    gw_ = std::make_unique<GatewayProcess>(GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}},
                       .home = home_.path()}));
    client_ = std::make_unique<test::GatewayClient>(gw_->port());
    // The port listens before start-up has finished; the first answer means the stores are ready.
    ASSERT_EQ(call("GET", "/api/webhooks").status, 200);
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    // The default workspace sends the bare token. Another one is appended with an actor, so "acme"
    // gives the token followed by ".acme.alice".
    const std::string bearer =
        workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }

  // Members are destroyed in reverse order: the client goes first, then the process, and the home
  // directory last, so it outlasts the gateway that works in it.
  qv::test::TempDir home_;
  std::unique_ptr<GatewayProcess> gw_;
  std::unique_ptr<test::GatewayClient> client_;
};

TEST_F(ConnectionRefusalsEndToEnd, EachRefusalSaysWhatIsWrong) {
  const std::string def = "/api/entities/e-def/connections";
  const std::string no_entity = "No entity with this id in your workspace";
  const std::string no_connection = "No connection with this id on this entity";
  struct Case {
    std::string method, target, body;
    int status;
    std::string reason;  // a part of the answer's reason
    // Last and with a default, so that a row names a workspace only when it is not the operator's.
    std::string workspace = "default";
  };
  const std::vector<Case> cases = {
      // Connection records.
      {"POST", def, R"({"kind":" ","provider":"web"})", 400, "kind must not be blank"},
      {"POST", def, R"({"kind":"domain","provider":"  "})", 400, "provider must not be blank"},
      {"GET", "/api/entities/e-acme/connections", "", 404, no_entity},
      {"GET", def, "", 404, no_entity, "acme"},
      {"PATCH", def + "/nope", R"({"label":"x"})", 404, no_connection},
      {"DELETE", def + "/nope", "", 404, no_connection},
      // Checks.
      {"POST", def + "/nope/test", "", 404, no_connection},
      {"POST", def + "/dom-none/verify", "{}", 400, "config names no domain"},
      {"POST", def + "/dom-bad/verify", "{}", 400, "config.domain must be a plain host name"},
      // Sessions.
      {"POST", def + "/sessions", R"({"provider":"  "})", 400, "provider must not be blank"},
      {"GET", def + "/sessions/s-none", "", 404, "No connection session with this id on this entity"},
      {"POST", def + "/sessions/s-none", "{}", 404, "No connection session with this id on this entity"},
      {"POST", def + "/sessions/s-cfg", "{}", 424, "QUORVESSAN_WORLD_GITHUB_CLIENT_ID"},
      {"POST", def + "/sessions/s-done", "{}", 409, "already made its connection"},
      {"POST", def + "/sessions/s-old", "{}", 410, "The session has expired"},
      {"POST", def + "/sessions/s-live", R"({"status":"denied"})", 400, "status was not \"completed\""},
      // OpenClaw orders.
      {"POST", def + "/web/openclaw/orders", R"({"orderId":"o1"})", 400, "not an OpenClaw one"},
      {"POST", def + "/oc-off/openclaw/orders", R"({"orderId":"o1"})", 409, "connected or limited"},
      {"POST", def + "/oc-on/openclaw/orders", R"({"orderId":"  "})", 400, "orderId or id is required"},
      {"POST", def + "/oc-on/openclaw/orders", R"({"orderId":"o1","missionId":"m-none"})", 400,
       "missionId names no mission of this entity"},
      // Webhooks.
      {"POST", "/api/webhooks", R"({"url":"ftp://hooks.example/x"})", 400,
       "url must be an absolute http or https URL"},
      {"POST", "/api/webhooks", R"({"url":"https://user:pw@hooks.example/x"})", 400, "no user info"},
      // Receivers the delivery rules refuse are refused here, naming the setting that allows them.
      {"POST", "/api/webhooks", R"({"url":"http://hooks.example/x"})", 400,
       "QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS"},
      {"POST", "/api/webhooks", R"({"url":"https://127.0.0.1:8443/x"})", 400,
       "QUORVESSAN_WORLD_WEBHOOK_ALLOWED_ENDPOINTS names it (127.0.0.1:8443)"},
      {"POST", "/api/webhooks", R"({"url":"https://10.1.2.3/x"})", 400, "names it (10.1.2.3:443)"},
      {"POST", "/api/webhooks", R"({"url":"https://LocalHost/x"})", 400, "names it (127.0.0.1:443)"},
      {"POST", "/api/webhooks", R"({"url":"https://[::1]:9/x"})", 400, "names it ([::1]:9)"},
      {"POST", "/api/webhooks", R"({"url":"https://169.254.169.254/latest"})", 400, "private network"},
      {"DELETE", "/api/webhooks/w-none", "", 404, "No webhook with this id in your workspace"},
  };
  for (const auto& c : cases) {
    HttpReply r = call(c.method, c.target, c.body, c.workspace);
    // EXPECT rather than ASSERT: a failing row is reported with its request and the loop goes on
    // to the others.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    EXPECT_NE(test::refusal_reason(r.body).find(c.reason), std::string::npos)
        << c.method << " " << c.target << " " << c.body << ": " << r.body;
  }
}

// A receiver's host as the post would read it: each spelling of an address on this machine or the
// local network is refused at creation, as the address is at delivery, and so are the ports the
// post refuses; a public address in one of those spellings is taken.
TEST_F(ConnectionRefusalsEndToEnd, EverySpellingOfALocalAddressIsRefusedAtCreation) {
  struct Case {
    std::string host;
    std::string reason;  // a part of the answer's reason
  };
  const std::string local = "on this machine or a private network";
  // An IPv4 address may have fewer than four parts, and the last part then fills the remaining
  // bytes: in 192.168.257 the 257 is 1 x 256 + 1, which gives 192.168.1.1. A single number is the
  // whole address: 167772165 is 10 x 16777216 + 5, so 10.0.0.5. A leading 0 means octal, so 0177
  // is 127, and 0x means hexadecimal. Where the host is rewritten this way, the reason must show
  // both forms.
  const std::vector<Case> cases = {
      {"127.1", "127.1 reads as the address 127.0.0.1, " + local},
      {"127.0.1", "127.0.1 reads as the address 127.0.0.1"},
      {"2130706433", "2130706433 reads as the address 127.0.0.1"},
      {"0x7f000001", "0x7f000001 reads as the address 127.0.0.1"},
      {"0177.0.0.1", "0177.0.0.1 reads as the address 127.0.0.1"},
      {"017700000001", "017700000001 reads as the address 127.0.0.1"},
      {"10.1", "10.1 reads as the address 10.0.0.1"},
      {"167772165", "167772165 reads as the address 10.0.0.5"},
      {"192.168.257", "192.168.257 reads as the address 192.168.1.1"},
      {"localhost.", "names it (127.0.0.1:443)"},
      {"hooks.example:0", "the port 0 is outside 1-65535"},
      {"hooks.example:99999", "the port 99999 is outside 1-65535"},
      {"[2002:7f00:1::1]", "names it ([2002:7f00:1::1]:443)"},
      {"[2001:0:4136:e378:8000:63bf:80ff:fffe]:8443", local},
      // The blocks the address registries mark as not reachable, and IPv4 carried in NAT64 for local use
      // and in SIIT's translated form.
      {"[64:ff9b:1::7f00:1]", "names it ([64:ff9b:1::7f00:1]:443)"},
      {"[::ffff:0:7f00:1]", local},
      {"[100::1]", local},
      {"[2001:2::1]", local},
      {"[2001:10::1]", local},
      {"[2001:20::1]", local},
      {"[3fff::1]", local},
      {"[5f00::1]", local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The scheme is https and the path the same in each row, so nothing but the host and port can
    // cause the refusal.
    const HttpReply r = call("POST", "/api/webhooks", Json{{"url", "https://" + c.host + "/hook"}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    const std::string reason = test::refusal_reason(r.body);
    // This opening ties the 400 to the delivery rules; a URL refused for its form alone would not
    // satisfy it.
    EXPECT_TRUE(reason.starts_with("This webhook would never be delivered: ")) << r.body;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << r.body;
  }
  // The refused posts must have stored nothing. This has to be read before the accepted post
  // below, which adds a webhook.
  const Json listed = Json::parse(call("GET", "/api/webhooks").body);
  EXPECT_TRUE(listed.empty()) << listed.dump();

  // 8.8.8.8, written as one number.
  const HttpReply taken = call("POST", "/api/webhooks", R"({"url":"https://134744072/hook"})");
  // 8 x 16777216 + 8 x 65536 + 8 x 256 + 8 is 134744072. The single-number form is accepted here
  // and refused above, so it is the address that decides and not the way it is written.
  EXPECT_EQ(taken.status, 201) << taken.body;
}

}  // namespace connection_refusals_e2e_test
}  // namespace qv::gateway
