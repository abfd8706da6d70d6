// Who may call what, for every route the router holds: the real binary is called on each route as an
// anonymous caller, as a self-registered account the operator did not name on the host, as one it
// named in `[host] allowed_workspaces`, and as the operator, and each answer must match the class the
// route declares. The routes come from the router itself, so a route added later is walked too.
//
// A route that admits a caller may still refuse it for its own reasons (a bad body, a missing
// record, a narrower rule of its handler): the walk checks that the router's refusal is given
// exactly to those the class leaves out, and that every refusal, the handler's own included, says
// what was wrong rather than only its status's general words.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/server/access.hpp"
#include "gateway/src/server/http_types.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace route_access_e2e_test {

using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kToken = "e2e-walk-token-41d9";
constexpr const char* kKeyVariable = "QV_TEST_WALK_KEY";

// A path for the pattern with every captured segment filled by a value no record has.
std::string target_of(const std::string& pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t end = pattern.find('}', i);
      out += "qv-walk-none";
      i = end + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Routes that end the caller's own sign-in are walked last, so the rest still has a session.
bool ends_session(const RouteInfo& r) {
  return (r.method == "POST" && r.pattern == "/api/auth/logout") ||
         (r.method == "DELETE" && r.pattern == "/api/auth/sessions");
}

// The voice socket authenticates by a short-lived ticket of its own, not a bearer header: the voice
// tests walk it. The event stream's answer never ends by itself: its own test calls it as each caller.
bool walked(const RouteInfo& r) {
  return !(r.method == "GET" && (r.pattern == "/api/voice/session" || r.pattern == "/api/events"));
}

std::vector<RouteInfo> walked_routes() {
  RateLimitSettings limits;
  limits.loopback_bind = true;
  std::vector<RouteInfo> routes =
      build_router(ServerState::initial("sqlite"),
                   AuthServices{{"census-token", false}, nullptr, nullptr, nullptr}, limits)
          .routes();
  std::erase_if(routes, [](const RouteInfo& r) { return !walked(r); });
  std::stable_partition(routes.begin(), routes.end(), [](const RouteInfo& r) { return !ends_session(r); });
  return routes;
}

struct Caller {
  std::string name;
  std::string token;     // empty: anonymous
  std::string username;  // an account's, to sign in again after a route that ends its session
  bool signed_in = false;
  bool operator_ = false;
  bool host = false;
};

bool admits(Access access, const Caller& c) {
  switch (access) {
    case Access::Public:
      return true;
    case Access::SignedIn:
      return c.signed_in;
    case Access::Operator:
      return c.operator_;
    case Access::Host:
      return c.host;
  }
  return false;
}

class RouteAccessWalk : public ::testing::Test {
 protected:
  GatewayProcess start(const std::string& extra) {
    const std::string config =
        dir_.write("quorvessan_world.toml",
                   "[llm]\nprovider = \"walklab\"\n\n[llm.providers.walklab]\nbase_url = \"" +
                       model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable +
                       "\"\n\n[missions]\nstarter_task_auto_queueing_enabled = false\n" + extra);
    return GatewayProcess::start(
        GatewayOptions{.args = {"--config", config},
                       .env = {{kKeyVariable, "sk-walk"}, {"GATEWAY_AUTH_TOKEN", kToken}},
                       .home = home_.path()});
  }
  static Json signed_in(GatewayProcess& gw, const std::string& route, const std::string& username) {
    GatewayClient client(gw.port());
    Json body{{"username", username}, {"password", "a long passphrase for " + username}};
    HttpReply r = client.request("POST", route, body.dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json::object();
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  FakeModelServer model_{[](const FakeRequest&) {
    return ModelReply::chat_completion("Noted, and kept in mind for the rest of the day.");
  }};
};

TEST_F(RouteAccessWalk, EveryRouteAnswersEachCallerByItsDeclaredClass) {
  // The accounts register first, so the second start can name one of their workspaces on the host.
  Json named, other;
  {
    auto gw = start("");
    named = signed_in(gw, "/api/auth/register", "walker-named");
    other = signed_in(gw, "/api/auth/register", "walker-other");
    ASSERT_TRUE(named.contains("token") && other.contains("token"));
    ASSERT_EQ(gw.stop(), 0);
  }
  auto gw = start("\n[host]\nallowed_workspaces = [\"" + named["workspaceId"].get<std::string>() + "\"]\n");
  const std::vector<Caller> callers = {
      {"anonymous", "", "", false, false, false},
      {"an account not named on the host", other["token"].get<std::string>(), "walker-other", true, false,
       false},
      {"an account named on the host", named["token"].get<std::string>(), "walker-named", true, false, true},
      {"the operator", kToken, "", true, true, true},
  };

  const std::vector<RouteInfo> routes = walked_routes();
  ASSERT_GT(routes.size(), 200u);
  for (Caller c : callers) {
    GatewayClient client(gw.port());
    for (const RouteInfo& r : routes) {
      if (ends_session(r) && !c.username.empty()) {
        c.token = signed_in(gw, "/api/auth/login", c.username).value("token", "");
      }
      const std::string name =
          r.method + " " + r.pattern + " (" + std::string(access_name(r.access)) + ") as " + c.name;
      test::HeaderList headers{{"Content-Type", "application/json"}};
      if (!c.token.empty()) headers.emplace_back("Authorization", "Bearer " + c.token);
      const bool with_body = r.method != "GET" && r.method != "DELETE";
      HttpReply reply;
      try {
        reply = client.request(r.method, target_of(r.pattern), with_body ? "{}" : "", headers);
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": " << e.what();
        continue;
      }
      const std::string reason = test::refusal_reason(reply.body);
      if (reply.status >= 400) {
        // The general words stand in only where a handler forgot its own.
        const std::string general = test::refusal_reason(status_response(reply.status).body);
        EXPECT_TRUE(!reason.empty() && reason != general)
            << name << ": bare refusal " << reply.status << " " << reply.body;
      }
      const bool refused_as_operator_only = reply.status == 403 && reason == kOperatorOnly;
      const bool refused_as_host = reply.status == 403 && reason == config::kHostUseRefused;
      if (admits(r.access, c)) {
        EXPECT_NE(reply.status, 401) << name << ": " << reply.body;
        EXPECT_FALSE(refused_as_operator_only) << name;
        if (r.access == Access::Host) {
          EXPECT_FALSE(refused_as_host) << name;
        }
        continue;
      }
      if (!c.signed_in) {
        EXPECT_EQ(reply.status, 401) << name << ": " << reply.body;
      } else if (r.access == Access::Operator) {
        EXPECT_TRUE(refused_as_operator_only) << name << ": " << reply.status << " " << reply.body;
      } else {
        EXPECT_TRUE(refused_as_host) << name << ": " << reply.status << " " << reply.body;
      }
    }
  }
  EXPECT_EQ(gw.stop(), 0);
}

}  // namespace route_access_e2e_test
}  // namespace qv::gateway
