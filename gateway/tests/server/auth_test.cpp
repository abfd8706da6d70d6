// Bearer authentication through a router: which credential wins, what each refusal answers, and that
// every admitted caller is bootstrapped as a tenant before its handler runs.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/tenant_bootstrap.hpp"
#include "gateway/tests/support/dispatch.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

constexpr const char* kStatic = "s3cret-token";
constexpr const char* kSession = "session-token-1";
constexpr const char* kJwtMapped = "aaa.bbb.ccc";
constexpr const char* kJwtUnmapped = "ddd.eee.fff";

constexpr const char* kSessionWhileDown = "session-token-database-down";

struct FakeSessions : AccountSessions {
  int lookups = 0;
  awaitable<Result<std::optional<AuthContext>>> resolve(std::string token) override {
    ++lookups;
    if (token == kSession) co_return std::optional<AuthContext>(AuthContext{"u1", "acme", AuthKind::Account});
    if (token == kSessionWhileDown)
      co_return fail(
          "look up session: the connection to the database was lost: server closed the connection "
          "unexpectedly");
    co_return std::optional<AuthContext>{};
  }
};

struct FakeExternal : ExternalAuthenticator {
  int calls = 0;
  awaitable<Outcome> authenticate(std::string token) override {
    ++calls;
    if (token == kJwtMapped) co_return AuthContext{"ext-1", "ext-ws", AuthKind::Account};
    if (token == kJwtUnmapped) co_return NotMapped{"external identity needs both an issuer and a subject"};
    co_return NotVerified{"JWT has no kid; cannot choose a signing key"};
  }
};

struct Recorded {
  std::vector<std::pair<std::string, std::string>> tenants;
  std::vector<std::pair<std::string, std::string>> spaces;
};

std::string kind_name(AuthKind k) {
  return k == AuthKind::Account ? "Account" : "Static";
}

// A protected route that shows the context it was given.
// Built member by member: g++ 12 warns falsely on a braced optional inside an aggregate here.
AuthServices services_with(std::optional<std::string> token, bool principals,
                           std::shared_ptr<AccountSessions> sessions,
                           std::shared_ptr<ExternalAuthenticator> external,
                           std::shared_ptr<TenantBootstrap> tenants) {
  AuthServices s;
  s.settings.static_token = std::move(token);
  s.settings.static_principals = principals;
  s.sessions = std::move(sessions);
  s.external = std::move(external);
  s.tenants = std::move(tenants);
  return s;
}

Router protected_router(AuthServices services) {
  Router r;
  r.get("/api/me", Access::Public, [](Request& req) -> awaitable<Response> {
    co_return text_response(
        200, req.auth->principal + "@" + req.auth->workspace_id + "/" + kind_name(req.auth->kind));
  });
  r.layer("bearer", bearer_layer(std::move(services)));
  return r;
}

Response call(const Router& router, std::optional<std::string> authorization, bool relay = false) {
  Request req = test::make_request("GET", "/api/me");
  if (authorization) req.headers.add("Authorization", *authorization);
  if (relay) req.headers.add("X-Quorvessan-Relay", "");
  return test::dispatch(router, req);
}

TEST(BearerAuth, CredentialTable) {
  struct Case {
    std::optional<std::string> static_token;
    bool static_principals;
    std::optional<std::string> authorization;
    bool relay;
    int status;
    const char* who;  // body when admitted
  };
  const std::string S = kStatic;
  const std::string nonascii = "Bearer " + S + "\xC3\xA9";
  const Case cases[] = {
      {S, false, std::nullopt, false, 401, ""},
      {S, false, "bearer " + S, false, 401, ""},
      {S, false, "Bearer    " + S + "   ", false, 200, "bearer@default/Static"},
      {S, false, "Bearer     ", false, 401, ""},
      {S, false, nonascii, false, 401, ""},
      {S, false, "Bearer wrong", false, 401, ""},
      {S, false, "Bearer " + S + ".acme.alice", false, 401, ""},
      {S, true, "Bearer " + S + ".acme.alice", false, 200, "alice@acme/Static"},
      {S, true, "Bearer " + S + ". acme . alice", false, 200, "alice@acme/Static"},
      {S, true, "Bearer " + S + ".acme.team.lead", false, 200, "team.lead@acme/Static"},
      {S, true, "Bearer " + S + ".acme", false, 401, ""},
      {S, true, "Bearer " + S + "..alice", false, 401, ""},
      {S, true, "Bearer " + S + ".acme.", false, 401, ""},
      {S, true, "Bearer " + S + "x.acme.alice", false, 401, ""},
      // A Static caller coming through the relay is refused; an account is not.
      {S, false, "Bearer " + S, true, 403, ""},
      {S, false, std::string("Bearer ") + kSession, true, 200, "u1@acme/Account"},
      {S, false, std::string("Bearer ") + kSession, false, 200, "u1@acme/Account"},
      // A session that cannot be looked up is not a signed-out one: the client must not drop it.
      {S, false, std::string("Bearer ") + kSessionWhileDown, false, 503, ""},
      // External identity: mapped -> account; unmappable -> 500; not verified -> static rules.
      {S, false, std::string("Bearer ") + kJwtMapped, false, 200, "ext-1@ext-ws/Account"},
      {S, false, std::string("Bearer ") + kJwtUnmapped, false, 500, ""},
      {S, false, "Bearer x.y.z", false, 401, ""},
      // A static-principal token has the shape of a JWT: refused by the verifier, then accepted.
      {S, true, "Bearer " + S + ".acme.alice", false, 200, "alice@acme/Static"},
      // Without a static token, whatever nothing else accepts is the anonymous operator.
      {std::nullopt, false, std::nullopt, false, 200, "anonymous@default/Static"},
      {std::nullopt, false, "Bearer whatever", false, 200, "anonymous@default/Static"},
      {std::nullopt, false, std::nullopt, true, 403, ""},
  };
  for (const auto& c : cases) {
    auto sessions = std::make_shared<FakeSessions>();
    auto external = std::make_shared<FakeExternal>();
    AuthServices services;
    services.settings.static_token = c.static_token;
    services.settings.static_principals = c.static_principals;
    services.sessions = sessions;
    services.external = external;
    const Router router = protected_router(services);
    Response r = call(router, c.authorization, c.relay);
    const std::string label = c.authorization.value_or("(none)") + (c.relay ? " via relay" : "");
    EXPECT_EQ(r.status, c.status) << label;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.who) << label;
    } else {
      // Every refusal says why; a relayed static token is told it is not taken from outside.
      const char* reason =
          c.status == 401   ? "Sign in first"
          : c.status == 403 ? "The gateway's own token is not accepted from outside this computer"
          : c.status == 503 ? "The sign-in check could not be made: the database server does not answer. "
                              "You are still signed in; try again."
                            : "The sign-in service's identity could not be matched to an account here";
      EXPECT_EQ(test::refusal_reason(r.body), reason) << label;
    }
    // The static token and its principals are known without a session lookup; any other bearer
    // token costs one.
    Headers sent;
    if (c.authorization) sent.add("Authorization", *c.authorization);
    const auto token = extract_bearer(sent);
    const bool is_static = token && static_principal_from_token(*token, c.static_token, c.static_principals);
    EXPECT_EQ(sessions->lookups, token && !is_static ? 1 : 0) << label;
  }
}

// A change refused because the session could not be looked up is named as not made.
TEST(BearerAuth, AnOutageRefusalNamesTheChangeItDidNotMake) {
  auto sessions = std::make_shared<FakeSessions>();
  Router router;
  bool ran = false;
  router.post("/api/tasks", Access::Public, [&](Request&) -> awaitable<Response> {
    ran = true;
    co_return text_response(201, "made");
  });
  router.layer("bearer", bearer_layer(services_with(kStatic, false, sessions, nullptr, nullptr)));
  Request req = test::make_request("POST", "/api/tasks");
  req.headers.add("Authorization", std::string("Bearer ") + kSessionWhileDown);
  const Response r = test::dispatch(router, req);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(test::refusal_reason(r.body),
            "The sign-in check could not be made: the database server does not answer, so this change (POST "
            "/api/tasks) was not made and nothing was changed. You are still signed in; try again.");
  EXPECT_FALSE(ran);
}

TEST(BearerAuth, ExternalVerifierIsOnlyAskedForJwtShapedTokens) {
  auto sessions = std::make_shared<FakeSessions>();
  auto external = std::make_shared<FakeExternal>();
  const Router router = protected_router(services_with(kStatic, false, sessions, external, nullptr));
  call(router, std::string("Bearer ") + kStatic);
  call(router, std::string("Bearer ") + kSession);
  EXPECT_EQ(external->calls, 0);
  EXPECT_EQ(sessions->lookups, 1) << "the static token needs none";
  call(router, "Bearer a.b.c");
  EXPECT_EQ(external->calls, 1);
  // Without an account store the verifier is never consulted.
  const Router no_store = protected_router(services_with(kStatic, false, nullptr, external, nullptr));
  call(no_store, "Bearer a.b.c");
  EXPECT_EQ(external->calls, 1);
}

TEST(BearerAuth, AdmittedCallersAreBootstrappedBeforeTheHandlerAndRefusedOnesNot) {
  auto rec = std::make_shared<Recorded>();
  bool tenant_store_fails = false;
  TenantSteps steps;
  steps.ensure_tenant = [rec, &tenant_store_fails](std::string p, std::string w) -> awaitable<Status> {
    rec->tenants.emplace_back(p, w);
    if (tenant_store_fails) co_return fail("select user: database is locked");
    co_return Status{};
  };
  steps.ensure_personal_space = [rec](std::string p, std::string w) -> awaitable<void> {
    rec->spaces.emplace_back(p, w);
    co_return;
  };
  const Router router = protected_router(
      services_with(kStatic, true, std::make_shared<FakeSessions>(), nullptr, make_tenant_bootstrap(steps)));
  EXPECT_EQ(call(router, std::string("Bearer ") + kStatic).status, 200);
  EXPECT_EQ(call(router, std::string("Bearer ") + kStatic + ".acme.alice").status, 200);
  EXPECT_EQ(call(router, "Bearer nope").status, 401);
  EXPECT_EQ(call(router, std::string("Bearer ") + kStatic, true).status, 403);
  tenant_store_fails = true;
  EXPECT_EQ(call(router, std::string("Bearer ") + kSession).status, 200);  // served all the same
  using P = std::pair<std::string, std::string>;
  const std::vector<P> expected = {{"bearer", "default"}, {"alice", "acme"}, {"u1", "acme"}};
  EXPECT_EQ(rec->tenants, expected);
  EXPECT_EQ(rec->spaces, expected);  // the personal space is ensured even when the tenant store failed

  // A caller both steps call settled is not bootstrapped again; one that either step does not know is.
  steps.tenant_ensured = [](const std::string& p, const std::string&) {
    return p == "alice" || p == "bearer";
  };
  steps.personal_space_settled = [](const std::string& p, const std::string&) { return p == "alice"; };
  const Router settled = protected_router(
      services_with(kStatic, true, std::make_shared<FakeSessions>(), nullptr, make_tenant_bootstrap(steps)));
  rec->tenants.clear();
  rec->spaces.clear();
  EXPECT_EQ(call(settled, std::string("Bearer ") + kStatic + ".acme.alice").status, 200);
  EXPECT_EQ(call(settled, std::string("Bearer ") + kStatic).status, 200);
  EXPECT_EQ(rec->spaces, (std::vector<P>{{"bearer", "default"}}));
  steps.tenant_ensured = nullptr;
  steps.personal_space_settled = nullptr;

  // Without a tenant store nothing at all happens, not even the personal space.
  steps.ensure_tenant = nullptr;
  EXPECT_EQ(make_tenant_bootstrap(steps), nullptr);
  rec->spaces.clear();
  qv::test::run_coro([&]() -> awaitable<int> {
    co_await bootstrap_tenant(steps, "x", "y");
    co_return 0;
  }());
  EXPECT_TRUE(rec->spaces.empty());
}

TEST(BearerAuth, LoopbackBindTable) {
  struct Case {
    const char* bind;
    bool loopback;
  };
  for (const Case& c : {Case{"", true}, Case{"   ", true}, Case{" LocalHost ", true}, Case{"::1", true},
                        Case{"127.0.0.1", true}, Case{"0.0.0.0", false}, Case{"127.0.0.2", false},
                        Case{"[::1]", false}, Case{"localhost:18800", false}}) {
    EXPECT_EQ(is_loopback_bind(c.bind), c.loopback) << "'" << c.bind << "'";
  }
}

}  // namespace
}  // namespace qv::gateway
