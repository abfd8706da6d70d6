// The sign-in routes in-process: what every route answers without an account store, who gets a
// local session on which bind, and logout of a caller whose token cannot be read on a gateway that
// admits such callers (no static token).

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/value.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/support/dispatch.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

// Drives the sign-in routes through the assembled router in the test's own process, first with no
// account store and then with one on a temporary SQLite database. What varies between tests is the
// state given to the router and whether it has a static token; requests then go through one helper
// that sends the Authorization value untouched. The store tests keep hold of the store themselves,
// so they can create a session directly and afterwards ask whether it still resolves.
constexpr const char* kToken = "gateway-token";

// Passing no token builds a gateway without a static one, which the logout test needs. The account
// sessions come from the state's own store, so the state must already hold the store when this is
// called.
Router assembled(const ServerState& state, std::optional<std::string> token) {
  RateLimitSettings limits;
  limits.loopback_bind = true;
  AuthServices auth{{std::move(token), false}, account_sessions(state.auth_store), nullptr, nullptr};
  return build_router(state, std::move(auth), limits);
}

// The Content-Type is added only along with a body, so routes that take none are called the way a
// plain client calls them. The authorization text is passed on as given, scheme included, which
// lets a test send a malformed one.
Response send(const Router& router, const std::string& method, const std::string& target,
              const std::string& body, std::optional<std::string> authorization) {
  Request req = test::make_request(method, target, body);
  if (!body.empty()) req.headers.add("Content-Type", "application/json");
  if (authorization) req.headers.add("Authorization", *authorization);
  return test::dispatch(router, req);
}

TEST(AuthApi, EveryRouteAnswers503WithoutAnAccountStore) {
  const char* const kNoStore = "Accounts are not set up on this gateway";
  const Router router = assembled(ServerState::initial("sqlite"), kToken);
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    bool signed_in;
    int status;
    const char* says;  // a piece of the refusal's reason
  };
  // The rows that are not 503 show what is checked before the store is asked for: a repeated
  // verifier is 400, a body lacking its password is 422. The 503 rows in turn prove that a body
  // was accepted. Login takes the positional form ["alice","long enough"], and a profile may hold
  // nulls. For onboarding, leaving answers out is fine, but a null or a repeated key is 422.
  const Case cases[] = {
      {"POST", "/api/auth/check-username", R"({"username":"alice"})", false, 503, kNoStore},
      {"POST", "/api/auth/register", R"({"username":"alice","password":"long enough"})", false, 503,
       kNoStore},
      {"POST", "/api/auth/login", R"(["alice","long enough"])", false, 503, kNoStore},
      {"POST", "/api/auth/recover", R"({"username":"alice","code":"AAAAA-BBBBB"})", false, 503, kNoStore},
      {"POST", "/api/auth/approval/start", "{}", false, 503, kNoStore},
      {"GET", "/api/auth/approval/r1", "", false, 503, kNoStore},
      {"GET", "/api/auth/approval/r1?verifier=a&verifier=b", "", false, 400, "verifier"},
      {"POST", "/api/auth/login", R"({"username":"alice"})", false, 422, "password"},
      {"GET", "/api/auth/me", "", true, 503, kNoStore},
      {"GET", "/api/me", "", true, 503, kNoStore},
      {"PUT", "/api/me/profile", "{}", true, 503, kNoStore},
      {"POST", "/api/me/onboarding", "{}", true, 503, kNoStore},
      {"POST", "/api/me/onboarding", R"({"answers":null})", true, 422, "answers"},
      {"POST", "/api/me/onboarding", R"({"answers":{},"answers":{}})", true, 422, "answers"},
      {"PUT", "/api/me/profile", R"({"showAllNav":null,"displayName":null})", true, 503, kNoStore},
      {"POST", "/api/auth/logout", "", true, 503, kNoStore},
      {"POST", "/api/auth/change-password", R"({"currentPassword":"a","newPassword":"b"})", true, 503,
       kNoStore},
      // Checked before the store: a gateway without its configuration counts as network-bound.
      {"POST", "/api/auth/local-session", "", true, 403, "bound to this computer"},
      {"GET", "/api/auth/account", "", true, 503, kNoStore},
      {"POST", "/api/auth/claim", R"({"username":"a","password":"b"})", true, 503, kNoStore},
      {"GET", "/api/auth/sessions", "", true, 503, kNoStore},
      {"DELETE", "/api/auth/sessions", "", true, 503, kNoStore},
      {"DELETE", "/api/auth/sessions/k1", "", true, 503, kNoStore},
      {"GET", "/api/auth/devices", "", true, 503, kNoStore},
      {"POST", "/api/auth/devices", R"({"label":"x"})", true, 503, kNoStore},
      {"DELETE", "/api/auth/devices/d1", "", true, 503, kNoStore},
      {"GET", "/api/auth/api-keys", "", true, 503, kNoStore},
      {"POST", "/api/auth/api-keys", "", true, 503, kNoStore},
      {"DELETE", "/api/auth/api-keys/k1", "", true, 503, kNoStore},
      {"GET", "/api/auth/approvals", "", true, 503, kNoStore},
      {"GET", "/api/auth/approvals/r1", "", true, 503, kNoStore},
      {"POST", "/api/auth/approvals/r1/approve", R"({"code":"123456"})", true, 503, kNoStore},
      {"POST", "/api/auth/approvals/r1/deny", "", true, 503, kNoStore},
      {"POST", "/api/auth/passkey/login/start", R"({"username":"alice"})", false, 503, kNoStore},
      {"POST", "/api/auth/passkey/register/start", "", true, 503, kNoStore},
      {"GET", "/api/auth/passkeys", "", true, 503, kNoStore},
      {"DELETE", "/api/auth/passkeys/p1", "", true, 503, kNoStore},
  };
  for (const auto& c : cases) {
    // The bearer is sent only on rows marked as signed in, so the others also prove that their
    // routes are reachable without a token: behind the bearer layer they would answer 401.
    Response r = send(router, c.method, c.target, c.body, c.signed_in ? std::optional(bearer) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.method << " " << c.target << " " << r.body;
  }
}

// An account store on a real SQLite file in a temporary folder.
class AuthApiWithStore : public ::testing::Test {
 protected:
  // Opening the database and creating the tables must both succeed before a test may use the
  // store. A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use
  // store_ without checking it.
  void SetUp() override {
    auto db = memory::open_database("file://" + (dir_.path() / "db").string(), pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    store_ = std::make_shared<identity::AuthStore>(*db, pools_.cpu());
    ASSERT_TRUE(qv::test::run_coro(store_->init_schema()));
  }
  // The order of these members matters, since they are destroyed from last to first: the store
  // goes before the pools it was built with, and the folder with the database file goes last.
  qv::test::TempDir dir_;
  BlockingPools pools_;
  std::shared_ptr<identity::AuthStore> store_;
};

TEST_F(AuthApiWithStore, ALocalSessionOnlyForTheStaticTokenOnALoopbackBind) {
  struct Case {
    const char* bind;
    bool static_token;
    int status;
    const char* says;  // a piece of the refusal's reason
  };
  const Case cases[] = {{"0.0.0.0", true, 403, "bound to this computer alone"},
                        {"192.168.1.5", true, 403, "bound to this computer alone"},
                        {" ::1 ", true, 200, ""},
                        {"LocalHost", true, 200, ""},
                        {"", true, 200, ""},
                        {"127.0.0.1", false, 403, "Only the gateway's own token"}};
  // One session serves all the rows; only the row that does not use the static token presents it.
  auto session = qv::test::run_coro(store_->create_session("u1", "ws", std::nullopt));
  ASSERT_TRUE(session);
  for (const auto& c : cases) {
    auto config = std::make_shared<config::AppConfig>();
    config->bind = c.bind;
    // The bind belongs to the configuration inside the state, so each row needs a state and a
    // router of its own.
    ServerState state = ServerState::initial("sqlite").with_auth_store(store_).with_app_config(config);
    const Router router = assembled(state, kToken);
    const std::string bearer = std::string("Bearer ") + (c.static_token ? kToken : *session);
    Response r = send(router, "POST", "/api/auth/local-session", "", bearer);
    EXPECT_EQ(r.status, c.status) << c.bind;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.bind << ": " << r.body;
    if (r.status == 200) {
      // The session belongs to the fixed identity "bearer", not to any account in the store.
      EXPECT_EQ(Json::parse(r.body)["userId"], "bearer") << r.body;
    }
  }
}

TEST_F(AuthApiWithStore, LogoutWithATokenItCannotReadIsRefusedNotAcknowledged) {
  auto& store = store_;
  ServerState state = ServerState::initial("sqlite").with_auth_store(store);
  // No static token: the bearer layer admits anyone as the anonymous operator.
  const Router router = assembled(state, std::nullopt);
  // A live session is needed even for the refusals: one of the headers below carries it under a
  // lower-case "bearer", which the route does not read as a token.
  auto session = qv::test::run_coro(store->create_session("u1", "ws", std::nullopt));
  ASSERT_TRUE(session);

  // The four headers are none at all, another scheme, the right token under the lower-case scheme
  // name, and a scheme followed by blanks alone. Each gets as far as the logout route, as the
  // refusal's own text shows; a 204 here would tell the caller they were signed out while the
  // session lived on.
  for (const std::optional<std::string>& header :
       {std::optional<std::string>(), std::optional<std::string>("Basic dTE6cHc="),
        std::optional<std::string>("bearer " + *session), std::optional<std::string>("Bearer    ")}) {
    Response r = send(router, "POST", "/api/auth/logout", "", header);
    EXPECT_EQ(r.status, 401) << header.value_or("(none)");
    EXPECT_NE(r.body.find("no session token to sign out"), std::string::npos) << r.body;
  }
  // The order of these three lines is the proof: the session still resolves after the refusals,
  // then a readable header (a tab and a trailing space around the token are tolerated) signs it
  // out, and then it no longer resolves.
  EXPECT_TRUE(qv::test::run_coro(store->resolve_session(*session)));
  EXPECT_EQ(send(router, "POST", "/api/auth/logout", "", "Bearer \t" + *session + " ").status, 204);
  EXPECT_FALSE(qv::test::run_coro(store->resolve_session(*session)));
}

}  // namespace
}  // namespace qv::gateway
