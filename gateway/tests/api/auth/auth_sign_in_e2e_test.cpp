// Signing in through the real binary: user name check, registration, password login, recovery with a
// backup code (once, also under racing requests), logout, the invite code, the sign-in rate limits
// of requests the relay brought, and the census of the signed-in routes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/api/auth/auth_e2e_support.hpp"
#include "testing/database_engines.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace auth_sign_in_e2e_test {

using test::AuthGateway;
using test::expect_refusals;
using test::GatewayClient;
using test::GatewayOptions;
using test::HeaderList;
using test::HttpReply;

constexpr const char* kPassword = "correct horse battery";

bool available(AuthGateway& gw, const std::string& name) {
  HttpReply r = gw.call("POST", "/api/auth/check-username", Json{{"username", name}}.dump());
  EXPECT_EQ(r.status, 200) << name;
  return r.status == 200 && Json::parse(r.body)["available"].get<bool>();
}

// Each test on the embedded file and on a PostgreSQL server (a schema of its own).
class AuthSignInEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), home_.path(), &why);
    if (!url) GTEST_SKIP() << why;
    if (GetParam() != qv::test::kSqliteEngine) server_url_ = *url;
  }
  GatewayOptions engine_options() const {
    GatewayOptions options;
    if (server_url_) options.env.emplace_back("SURREAL_URL", *server_url_);
    return options;
  }

 private:
  qv::test::TempDir home_;
  std::optional<std::string> server_url_;
};

TEST_P(AuthSignInEndToEnd, RegisterCheckLoginAndLogout) {
  AuthGateway gw(engine_options());
  EXPECT_TRUE(available(gw, "  Alice "));
  Json account = gw.register_user(" Alice ", kPassword);
  ASSERT_TRUE(account.contains("token"));
  EXPECT_EQ(account["username"], "alice");
  EXPECT_EQ(account["workspaceId"], account["userId"]);
  ASSERT_EQ(account["recoveryCodes"].size(), 10u);
  for (const auto& code : account["recoveryCodes"]) {
    EXPECT_TRUE(std::regex_match(code.get<std::string>(), std::regex("[0-9A-F]{5}-[0-9A-F]{5}"))) << code;
  }

  // Taken, reserved for the operator's local accounts, or not a valid name at all.
  for (const char* name : {"ALICE", "bearer", "Anonymous", "ab", "with space"})
    EXPECT_FALSE(available(gw, name)) << name;
  struct Case {
    const char* username;
    const char* password;
    int status;
  };
  const Case refused[] = {{"alice", kPassword, 409},
                          {"Bearer", kPassword, 409},
                          {"anonymous", kPassword, 409},
                          {"bob", "seven77", 400},
                          {"b", kPassword, 400}};
  for (const auto& c : refused) {
    EXPECT_EQ(
        gw.call("POST", "/api/auth/register", Json{{"username", c.username}, {"password", c.password}}.dump())
            .status,
        c.status)
        << c.username;
  }

  const std::string registered = account["token"];
  HttpReply me = gw.call("GET", "/api/me", "", registered);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Json::parse(me.body)["userId"], account["userId"]);

  EXPECT_EQ(
      gw.call("POST", "/api/auth/login", Json{{"username", "alice"}, {"password", "wrong password"}}.dump())
          .status,
      401);
  EXPECT_EQ(
      gw.call("POST", "/api/auth/login", Json{{"username", "nobody"}, {"password", kPassword}}.dump()).status,
      401);
  HttpReply in = gw.call("POST", "/api/auth/login", Json::array({" ALICE ", kPassword, "phone"}).dump());
  ASSERT_EQ(in.status, 200) << in.body;
  const Json login = Json::parse(in.body);
  EXPECT_FALSE(login.contains("recoveryCodes"));
  EXPECT_EQ(login["userId"], account["userId"]);

  // Logout ends only the session it was made with.
  const std::string session = login["token"];
  EXPECT_EQ(gw.call("POST", "/api/auth/logout", "", session).status, 204);
  EXPECT_EQ(gw.me_status(session), 401);
  EXPECT_EQ(gw.me_status(registered), 200);
  // A token the parser cannot read is never "signed out".
  EXPECT_EQ(gw.call("POST", "/api/auth/logout", "", "", {{"Authorization", "bearer " + registered}}).status,
            401);
  EXPECT_EQ(gw.me_status(registered), 200);
}

// Sessions in use are answered from the store's cache: whatever ends one (a password change, a
// revocation, signing out) is seen by the very next request, even while the token is in heavy use.
TEST_P(AuthSignInEndToEnd, AnEndedSessionIsRefusedOnTheVeryNextRequestEvenWhileInUse) {
  AuthGateway gw(engine_options());
  gw.register_user("carol", kPassword);
  const std::string mine = gw.login("carol", kPassword);
  const std::string other = gw.login("carol", kPassword);
  ASSERT_NE(mine, "");
  ASSERT_NE(other, "");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(gw.me_status(other), 200);

  // Another client keeps using `other`; each answer is recorded with whether it was sent after the
  // password change had been answered.
  std::atomic<bool> changed{false};
  std::atomic<int> after_ok{0}, after_refused{0}, before_ok{0};
  std::thread user([&] {
    GatewayClient client(gw.process().port());
    const HeaderList auth{{"Authorization", "Bearer " + other}};
    for (;;) {
      const bool sent_after = changed;
      const int status = client.get("/api/auth/me", auth).status;
      if (sent_after)
        ++(status == 200 ? after_ok : after_refused);
      else if (status == 200)
        ++before_ok;
      if (sent_after && after_refused + after_ok >= 20) break;
    }
  });
  EXPECT_TRUE(qv::test::eventually([&] { return before_ok >= 20; }, qv::test::patience(),
                                   std::chrono::milliseconds(1)))
      << "the other client's session was not let in before the change";
  const std::string body =
      Json{{"currentPassword", kPassword}, {"newPassword", "a new horse battery"}}.dump();
  HttpReply change = gw.call("POST", "/api/auth/change-password", body, mine);
  changed = true;
  user.join();
  ASSERT_EQ(change.status, 200) << change.body;
  EXPECT_EQ(after_ok, 0) << "a request sent after the change was still let in";
  EXPECT_GE(after_refused, 20);
  EXPECT_EQ(gw.me_status(mine), 200) << "the session that changed the password stays";

  // An API key and the caller's own session, each used just before it ends.
  HttpReply made = gw.call("POST", "/api/auth/api-keys", "", mine);
  ASSERT_EQ(made.status, 200) << made.body;
  const Json key = Json::parse(made.body);
  ASSERT_EQ(gw.me_status(key["token"]), 200);
  ASSERT_EQ(gw.call("DELETE", "/api/auth/api-keys/" + key["id"].get<std::string>(), "", mine).status, 204);
  EXPECT_EQ(gw.me_status(key["token"]), 401);
  ASSERT_EQ(gw.me_status(mine), 200);
  ASSERT_EQ(gw.call("POST", "/api/auth/logout", "", mine).status, 204);
  EXPECT_EQ(gw.me_status(mine), 401);
}

TEST_P(AuthSignInEndToEnd, ABackupCodeWorksOnceEvenUnderRacingRequestsAndEndsEverySessionAndKey) {
  AuthGateway gw(engine_options());
  Json account = gw.register_user("carol", kPassword);
  ASSERT_TRUE(account.contains("recoveryCodes"));
  const std::string registered = account["token"];
  HttpReply key = gw.call("POST", "/api/auth/api-keys", "{}", registered);
  ASSERT_EQ(key.status, 200) << key.body;
  const std::string api_key = Json::parse(key.body)["token"];
  ASSERT_EQ(gw.me_status(api_key), 200);

  // The code typed in lower case with blanks around it, by two requests at once.
  std::string code = account["recoveryCodes"][0];
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string body = Json{{"username", "carol"}, {"code", "  " + code + " "}}.dump();
  int statuses[2] = {0, 0};
  std::string tokens[2];
  {
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i) {
      racers.emplace_back([&, i] {
        HttpReply r = gw.call("POST", "/api/auth/recover", body);
        statuses[i] = r.status;
        if (r.status == 200) tokens[i] = Json::parse(r.body)["token"];
      });
    }
    for (auto& t : racers) t.join();
  }
  EXPECT_EQ(std::multiset<int>({statuses[0], statuses[1]}), (std::multiset<int>{200, 401}));
  const std::string recovered = tokens[0].empty() ? tokens[1] : tokens[0];
  EXPECT_EQ(gw.me_status(recovered), 200);
  // A fresh start: the earlier session and the API key no longer work.
  EXPECT_EQ(gw.me_status(registered), 401);
  EXPECT_EQ(gw.me_status(api_key), 401);
  EXPECT_EQ(gw.call("POST", "/api/auth/recover", body).status, 401);

  // Another code with a new password: only the new password logs in afterwards. A too-short one uses
  // up nothing.
  const std::string second = account["recoveryCodes"][1];
  EXPECT_EQ(gw.call("POST", "/api/auth/recover",
                    Json{{"username", "carol"}, {"code", second}, {"newPassword", "seven77"}}.dump())
                .status,
            401);
  HttpReply reset =
      gw.call("POST", "/api/auth/recover",
              Json{{"username", "carol"}, {"code", second}, {"newPassword", "a brand new one"}}.dump());
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_FALSE(Json::parse(reset.body).contains("recoveryCodes"));
  EXPECT_EQ(gw.login("carol", kPassword), "");
  EXPECT_NE(gw.login("carol", "a brand new one"), "");
}

TEST_P(AuthSignInEndToEnd, RepeatedFailuresBlockThatNameOnThatRouteOnly) {
  AuthGateway gw(engine_options());
  Json account = gw.register_user("erin", kPassword);
  ASSERT_TRUE(account.contains("recoveryCodes"));
  gw.register_user("frank", kPassword);
  auto login_status = [&](const std::string& name, const std::string& password) {
    return gw.call("POST", "/api/auth/login", Json{{"username", name}, {"password", password}}.dump()).status;
  };
  // Any spelling of the name counts against the same key; the sixth failure blocks it for a second.
  for (const char* name : {"erin", " ERIN", "Erin ", "erin", "eRin", "erin"})
    EXPECT_EQ(login_status(name, "wrong"), 401);
  EXPECT_EQ(login_status("erin", kPassword), 429);
  EXPECT_EQ(login_status("frank", kPassword), 200);
  // Recovery counts apart: a wrong code is refused, not blocked, and a right one still works.
  EXPECT_EQ(gw.call("POST", "/api/auth/recover", R"({"username":"erin","code":"00000-00000"})").status, 401);
  EXPECT_EQ(gw.call("POST", "/api/auth/recover",
                    Json{{"username", "erin"}, {"code", account["recoveryCodes"][3]}}.dump())
                .status,
            200);
}

TEST_P(AuthSignInEndToEnd, AnInviteCodeGuardsRegistration) {
  GatewayOptions options = engine_options();
  options.env.emplace_back("QUORVESSAN_WORLD_INVITE_CODE", "  Sesame-42 ");
  AuthGateway gw(options);
  struct Case {
    Json body;
    int status;
  };
  const Case cases[] = {
      {Json{{"username", "dave"}, {"password", kPassword}}, 403},
      {Json{{"username", "dave"}, {"password", kPassword}, {"inviteCode", "sesame-42"}}, 403},
      {Json{{"username", "dave"}, {"password", kPassword}, {"inviteCode", "Sesame-4"}}, 403},
      {Json{{"username", "dave"}, {"password", kPassword}, {"inviteCode", " Sesame-42\t"}}, 200},
  };
  for (const auto& c : cases) {
    HttpReply r = gw.call("POST", "/api/auth/register", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 403) {
      EXPECT_NE(test::reason_of(r).find("inviteCode"), std::string::npos) << r.body;
    }
  }
}

TEST_P(AuthSignInEndToEnd, RefusalsSayWhatWasWrongButNotWhichAccountsExist) {
  AuthGateway gw(engine_options());
  gw.register_user("alice", kPassword);
  const std::string login = "/api/auth/login";
  const std::string wrong = "Wrong username or password";
  expect_refusals(
      gw,
      {
          {"POST", login, Json{{"username", "alice"}, {"password", "not the one"}}.dump(), "", 401, wrong},
          {"POST", login, Json{{"username", "nobody"}, {"password", kPassword}}.dump(), "", 401, wrong},
          {"POST", login, R"({"username":"alice"})", "", 422, "password"},
          {"POST", "/api/auth/register", Json{{"username", "ALICE"}, {"password", kPassword}}.dump(), "", 409,
           "taken"},
          {"POST", "/api/auth/register", Json{{"username", "bob"}, {"password", "seven77"}}.dump(), "", 400,
           "password must be at least 8"},
          {"POST", "/api/auth/recover", R"({"username":"alice","code":"00000-00000"})", "", 401,
           "recovery code"},
          {"POST", "/api/auth/recover", R"({"username":"nobody","code":"00000-00000"})", "", 401,
           "recovery code"},
      });
  // A wrong password and an unknown name are answered byte for byte alike, and so are recoveries.
  EXPECT_EQ(gw.call("POST", login, Json{{"username", "alice"}, {"password", "wrong again"}}.dump()).body,
            gw.call("POST", login, Json{{"username", "nobody"}, {"password", "wrong again"}}.dump()).body);
  EXPECT_EQ(gw.call("POST", "/api/auth/recover", R"({"username":"alice","code":"11111-11111"})").body,
            gw.call("POST", "/api/auth/recover", R"({"username":"nobody","code":"11111-11111"})").body);
}

TEST_P(AuthSignInEndToEnd, RequestsTheRelayBroughtAreLimitedPerAddressEvenOnALoopbackBind) {
  AuthGateway gw(engine_options());
  const test::HeaderList relay{{"x-quorvessan-relay", "1"}};
  auto bad_registration = [&](const test::HeaderList& headers) {
    return gw.call("POST", "/api/auth/register", R"({"username":"x","password":"short"})", "", headers)
        .status;
  };
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(bad_registration(relay), 400) << i;
  EXPECT_EQ(bad_registration(relay), 429);
  // Requests made on the machine itself are not counted.
  EXPECT_EQ(bad_registration({}), 400);

  // The other sign-in routes have their own count of 20, untouched by the registrations.
  for (int i = 1; i <= 20; ++i) {
    const std::string body = Json{{"username", "ghost" + std::to_string(i)}, {"password", kPassword}}.dump();
    EXPECT_EQ(gw.call("POST", "/api/auth/login", body, "", relay).status, 401) << i;
  }
  EXPECT_EQ(gw.call("POST", "/api/auth/check-username", R"({"username":"someone"})", "", relay).status, 429);
  EXPECT_EQ(gw.call("POST", "/api/auth/check-username", R"({"username":"someone"})").status, 200);
}

TEST_P(AuthSignInEndToEnd, EverySignedInAuthRouteRefusesACallerWithoutAToken) {
  // The census comes from the router the binary assembles; each route is then asked on the binary.
  const Router router = build_router(ServerState::initial("sqlite"));
  std::vector<RouteInfo> signed_in;
  std::set<std::string> open;
  for (const auto& r : router.routes()) {
    if (!r.pattern.starts_with("/api/auth/") && !r.pattern.starts_with("/api/me")) continue;
    // Another layer may stand in front of the bearer check (the database hold's, say).
    const bool guarded = std::find(r.layers.begin(), r.layers.end(), "bearer") != r.layers.end();
    if (guarded) {
      signed_in.push_back(r);
    } else {
      open.insert(r.method + " " + r.pattern);
    }
  }
  EXPECT_EQ(open, (std::set<std::string>{"POST /api/auth/check-username", "POST /api/auth/register",
                                         "POST /api/auth/login", "POST /api/auth/recover",
                                         "POST /api/auth/approval/start", "GET /api/auth/approval/{id}",
                                         "POST /api/auth/passkey/login/start",
                                         "POST /api/auth/passkey/login/finish", "GET /api/auth/first-run"}));
  EXPECT_GE(signed_in.size(), 22u);

  AuthGateway gw(engine_options());
  for (const auto& r : signed_in) {
    std::string target = std::regex_replace(r.pattern, std::regex("\\{[a-z_]+\\}"), "x");
    const std::string body = (r.method == "GET" || r.method == "DELETE") ? "" : "{}";
    EXPECT_EQ(gw.call(r.method, target, body).status, 401) << r.method << " " << r.pattern;
    EXPECT_EQ(gw.call(r.method, target, body, "not-a-token").status, 401) << r.method << " " << r.pattern;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AuthSignInEndToEnd, qv::test::database_engines(), qv::test::engine_name);

}  // namespace auth_sign_in_e2e_test
}  // namespace qv::gateway
