// The assembled router: which layers guard which routes (the census), and what the gateway-level
// routes and the dashboard answer through it.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/cost_tracker.hpp"
#include "common/guarded.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/server/access.hpp"
#include "gateway/src/server/dashboard.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/support/dispatch.hpp"

namespace qv::gateway {
namespace assembly_test {
namespace {

// Builds the gateway's complete router and examines it in two ways. The census tests walk its
// route list, where an entry carries a method, a pattern, the names of its layers from the
// outermost inwards and an access class. The assembly and dashboard tests dispatch requests to the
// same router and compare status, headers and body. Two tests build small routers by hand instead,
// to try the start-up check and the access guard apart from the rest. The token below is the one
// the assembled router accepts and the helper sends, so both sides must keep using it.
constexpr const char* kToken = "gateway-token";

// The account routes a caller without a token needs, and the voice socket (which authenticates on
// its own): the only /api/ routes outside the bearer layer.
const std::set<std::string> kPublicApi = {
    "POST /api/auth/check-username",
    "POST /api/auth/register",
    "POST /api/auth/login",
    "POST /api/auth/recover",
    "POST /api/auth/approval/start",
    "GET /api/auth/approval/{id}",
    "POST /api/auth/passkey/login/start",
    "POST /api/auth/passkey/login/finish",
    "GET /api/voice/session",
    "GET /api/auth/first-run",
};

// The token is the only credential configured: the other three services are null, so no account
// session can get a caller in. The state is taken by value, so a test must finish changing its own
// copy before calling this; a later change would not reach the router.
Router assembled(ServerState state = ServerState::initial("sqlite")) {
  RateLimitSettings limits;
  limits.loopback_bind = true;
  return build_router(state, AuthServices{{kToken, false}, nullptr, nullptr, nullptr}, limits);
}

// Without the token no Authorization header is added at all, which is the case the 401 rows depend
// on. The request carries no body, so this helper suits only routes that can answer without one.
Response send(const Router& router, std::string method, std::string target, bool with_token) {
  Request req = test::make_request(std::move(method), target);
  if (with_token) req.headers.add("Authorization", std::string("Bearer ") + kToken);
  return test::dispatch(router, req);
}

// Sorts the routes into kinds, each closed by its own continue, and whatever is left must carry
// the full protected stack. A new /api/ route is therefore checked as protected unless someone
// adds it to the public list on purpose.
TEST(RouterCensus, EveryApiRouteIsBehindTheBearerLayer) {
  const auto routes = assembled().routes();
  ASSERT_FALSE(routes.empty());
  for (const auto& r : routes) {
    const std::string name = r.method + " " + r.pattern;
    // "/api" without a trailing slash fails the starts_with test, so it falls in this branch
    // together with /health and the dashboard, while "/api/{*path}" passes that test and has to be
    // named.
    if (!r.pattern.starts_with("/api/") || r.pattern == "/api/{*path}") {
      // /health, the dashboard and its 404 for unknown /api paths stand outside every layer.
      EXPECT_TRUE(r.layers.empty()) << name;
      continue;
    }
    if (name == "GET /api/voice/session") {
      // A browser cannot send a bearer header with a WebSocket: the socket authenticates by itself,
      // then passes the API rate limit and the access guard.
      EXPECT_EQ(r.layers, (std::vector<std::string>{"voice_auth", "rate_limit", "access"}));
      continue;
    }
    // Outermost of all: a gateway that lost its database answers nothing, not even who calls.
    if (kPublicApi.contains(name)) {
      // Two shapes are allowed: no layer at all, or the database hold followed by the sign-in
      // limit, with further layers permitted inside them. The size test comes before the indexing
      // in the && chain, so a list of one layer fails the check and is not read past its end.
      EXPECT_TRUE(r.layers.empty() || (r.layers.size() >= 2 && r.layers[0] == "database_hold" &&
                                       r.layers[1] == "sign_in_rate_limit"))
          << name;
      continue;
    }
    // ASSERT and not EXPECT, because the three lines below index the list and a shorter one would
    // be read out of range. The price is that the test stops at the first route that is too short.
    ASSERT_GE(r.layers.size(), 3u) << name;
    EXPECT_EQ(r.layers[0], "database_hold") << name;
    EXPECT_EQ(r.layers[1], "bearer") << name;
    EXPECT_EQ(r.layers[2], "rate_limit") << name;
  }
  // The root answers the rest: health and the dashboard's three routes.
  std::set<std::string> root;
  // Comparing whole sets catches both a route that disappeared and one that was added outside
  // /api/ without a decision about its layers.
  for (const auto& r : routes) {
    if (!r.pattern.starts_with("/api/")) root.insert(r.method + " " + r.pattern);
  }
  std::set<std::string> expected = {"GET /health", "GET /loader", "GET /", "GET /{*path}"};
  // The bare "/api" is listed once for each of five methods, since the dashboard's catch-all is a
  // GET route and would otherwise take GET /api as a page and leave the other methods without the
  // API's 404.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) expected.insert(std::string(m) + " /api");
  EXPECT_EQ(root, expected);
}

// The class each route declares is the one its place in the assembly enforces: public exactly for
// the routes outside authentication, and the access guard inside authentication for the others.
TEST(RouterCensus, EveryRouteDeclaresWhoMayCallIt) {
  for (const auto& r : assembled().routes()) {
    const std::string name = r.method + " " + r.pattern;
    // The voice socket is in the public list, so this is true for it although it authenticates its
    // caller. That is why the condition below names it: it must declare a class other than Public
    // and pass the access guard like the protected routes.
    const bool outside =
        !r.pattern.starts_with("/api/") || r.pattern == "/api/{*path}" || kPublicApi.contains(name);
    if (name == "GET /api/voice/session" || !outside) {
      EXPECT_NE(r.access, Access::Public) << name;
      // The guard's position is left open here; only its presence counts. Declaring a class
      // without this layer would leave the declaration unenforced.
      EXPECT_NE(std::find(r.layers.begin(), r.layers.end(), kAccessLayer), r.layers.end()) << name;
    } else {
      EXPECT_EQ(r.access, Access::Public) << name;
    }
  }
}

// A model call or a program on this computer, paid or run for the operator, is not any account's.
TEST(RouterCensus, WhatSpendsTheOperatorsKeyOrRunsHereIsNotEveryonesToCall) {
  // The first three routes need the operator, the last three a caller who may use the host.
  // Listing a route with its exact class makes a change from one to the other fail, which the
  // census above would accept, as both are merely not Public.
  const std::map<std::string, Access> expected = {
      {"POST /api/llm/providers/{name}/test", Access::Operator},
      {"POST /api/llm/providers/{name}/verify", Access::Operator},
      {"POST /api/llm/providers/{name}/credential", Access::Operator},
      {"POST /api/entities/{id}/agent-runs", Access::Host},
      {"POST /api/integrations/coding-agents/{kind}/test", Access::Host},
      {"POST /api/missions/{id}/engine", Access::Host},
  };
  std::map<std::string, Access> found;
  for (const auto& r : assembled().routes()) {
    const std::string name = r.method + " " + r.pattern;
    // Only listed routes are collected, so a route that was renamed or removed leaves its entry
    // missing from the found map and the comparison fails too.
    if (expected.contains(name)) found[name] = r.access;
  }
  EXPECT_EQ(found, expected);
}

// A route whose class its place would not enforce stops the gateway from starting.
TEST(RouterCensus, AnUnenforcedClassIsRefusedAtStartUp) {
  // These three stand in for a handler, an authentication layer and a guard. They let everything
  // through (a guard that returns no response refuses nothing), so the blocks below differ only in
  // which pieces are present, not in what the pieces decide.
  auto ok = [](Request&) -> boost::asio::awaitable<Response> { co_return status_response(204); };
  auto pass = [](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    co_return co_await next(req);
  };
  auto allow = [](Access, const Request&) -> std::optional<Response> { return std::nullopt; };
  {
    Router r;
    r.get("/api/open", Access::SignedIn, ok);
    EXPECT_THROW(check_route_access(r), std::logic_error) << "signed-in with no authentication";
  }
  {
    Router r;
    r.get("/api/guarded", Access::Operator, ok);
    r.layer("bearer", pass);
    EXPECT_THROW(check_route_access(r), std::logic_error) << "authenticated but not guarded";
  }
  {
    Router r;
    r.get("/api/sign-in", Access::Public, ok);
    // The guard is present, so the only thing that can be refused here is a public route placed
    // under the bearer layer: a caller without a token would never reach it despite its class.
    r.guard(std::string(kAccessLayer), allow);
    r.layer("bearer", pass);
    EXPECT_THROW(check_route_access(r), std::logic_error) << "public behind authentication";
  }
  {
    Router r;
    r.get("/api/fine", Access::Host, ok);
    r.guard(std::string(kAccessLayer), allow);
    r.layer("bearer", pass);
    // /health is registered after the bearer layer and is accepted as public, while the block
    // above was refused. A layer thus covers the routes registered before it, and moving this line
    // above the layer call would make the check throw.
    r.get("/health", Access::Public, ok);
    EXPECT_NO_THROW(check_route_access(r));
  }
}

// The guard refuses before the handler runs, by the class and the caller's workspace.
TEST(RouterAccess, TheGuardAnswersByClassAndWorkspace) {
  ServerState state = ServerState::initial("sqlite");
  auto host = std::make_shared<config::AppConfig>();
  host->host.allowed_workspaces = {"ws-named"};
  // with_app_config gives back a state that has the configuration, so the result must be assigned;
  // the guard built further down from this state takes its list of allowed workspaces from there.
  state = state.with_app_config(host);
  int ran = 0;
  Router r;
  for (const auto& [path, access] : {std::pair{"/p", Access::Public}, std::pair{"/s", Access::SignedIn},
                                     std::pair{"/o", Access::Operator}, std::pair{"/h", Access::Host}}) {
    // One counter serves all four handlers. It is captured by reference and declared before the
    // router, so it outlives the handlers that refer to it.
    r.get(path, access, [&ran](Request&) -> boost::asio::awaitable<Response> {
      ++ran;
      co_return status_response(204);
    });
  }
  // No authentication layer is installed: the loop sets the caller on the request itself, so the
  // answers below come from the guard or the handler and from nothing in front of them.
  r.guard(std::string(kAccessLayer), access_check(state));
  struct Case {
    const char* path;
    std::optional<std::string> workspace;  // none: no caller
    int status;
  };
  // Having no caller gives 401 on all but the public route, while a known caller of the wrong
  // workspace gets 403. "ws-named" shows how the two higher classes differ: being on the allowed
  // list opens the Host route (204) but not the Operator route (403). The "default" workspace
  // opens both without being on the list.
  const std::vector<Case> cases = {
      {"/p", std::nullopt, 204}, {"/s", std::nullopt, 401}, {"/o", std::nullopt, 401},
      {"/h", std::nullopt, 401}, {"/s", "ws-other", 204},   {"/o", "ws-other", 403},
      {"/h", "ws-other", 403},   {"/o", "ws-named", 403},   {"/h", "ws-named", 204},
      {"/o", "default", 204},    {"/h", "default", 204},
  };
  for (const auto& c : cases) {
    Request req = test::make_request("GET", c.path);
    if (c.workspace) req.auth = AuthContext{"someone", *c.workspace, AuthKind::Account};
    // The counter keeps growing over the cases, so the difference is what tells whether this
    // request reached its handler: 1 for a 204, 0 for a refusal. A guard that answered 403 after
    // running the handler would pass the status check and fail here.
    const int before = ran;
    Response answer = test::dispatch(r, req);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.workspace.value_or("(none)");
    EXPECT_EQ(ran - before, c.status == 204 ? 1 : 0) << c.path;
    if (c.status == 403) {
      EXPECT_FALSE(answer.body.empty()) << c.path;
    }
  }
}

// Sends each row through one shared router, so no row may depend on a state changed by an earlier
// one; the zero totals in the metrics row hold because nothing records a call.
TEST(RouterAssembly, ProtectedSystemRoutes) {
  const Router router = assembled();
  struct Case {
    const char* method;
    const char* target;
    bool token;
    int status;
    const char* body;
  };
  // The two DELETE rows show the order of the checks. Without a token the answer is 401, as for
  // any other method, and only with the token does it become 405 with the permitted methods, so a
  // stranger does not learn what a path takes.
  const Case cases[] = {
      {"GET", "/health", false, 200, R"({"status":"ok","version":"0.1.0","memory_backend":"sqlite"})"},
      {"GET", "/api/metrics", false, 401, R"({"error":"Sign in first"})"},
      {"GET", "/api/runtime/status", false, 401, R"({"error":"Sign in first"})"},
      {"OPTIONS", "/api/metrics", false, 401, R"({"error":"Sign in first"})"},
      {"DELETE", "/api/metrics", false, 401, R"({"error":"Sign in first"})"},
      {"DELETE", "/api/metrics", true, 405, R"({"error":"This path takes GET, HEAD"})"},
      {"GET", "/api/metrics", true, 200,
       R"({"total_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_cost_usd":0.0,"per_model":{},"per_agent":{}})"},
      {"HEAD", "/api/metrics", true, 200, nullptr},
      {"GET", "/api/runtime/status", true, 200,
       R"({"messagingEnabled":false,"adapters":[],"agentIds":[],"pluginCount":0})"},
  };
  for (const auto& c : cases) {
    Response r = send(router, c.method, c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // A null body means the row makes no statement about it; the HEAD row uses this and checks
    // only status and content type.
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    if (r.status == 405) {
      EXPECT_EQ(r.headers.get("Allow"), "GET, HEAD");
    }
    if (r.status == 200) {
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
}

TEST(RouterAssembly, MetricsShowRecordedCalls) {
  // The tracker is put in the state before the router is assembled, since the router works from a
  // copy of the state. Both copies share the tracker through the shared_ptr.
  ServerState state = ServerState::initial("sqlite");
  state.cost_tracker = std::make_shared<Guarded<CostTracker>>();
  state.cost_tracker->write([](CostTracker& t) { t.record("agent-1", "model-x", 10, 5, 0.25, 100); });
  Response r = send(assembled(state), "GET", "/api/metrics", true);
  EXPECT_EQ(r.status, 200);
  // Only the start of the answer is compared, up to the token totals: one recorded call with 10
  // tokens in and 5 out gives exactly these three numbers. The next check finds the same 10 under
  // the agent's own entry.
  EXPECT_TRUE(r.body.starts_with(R"({"total_requests":1,"total_input_tokens":10,"total_output_tokens":5,)"))
      << r.body;
  EXPECT_NE(r.body.find(R"("agent-1":{"input_tokens":10)"), std::string::npos) << r.body;
}

TEST(Dashboard, ServesTheEmbeddedTreeWithoutCredentials) {
  const Router router = assembled();
  // A null result must end the test here, because the next line dereferences the same lookup.
  ASSERT_NE(find_dashboard_file("index.html"), nullptr);
  const std::string shell(find_dashboard_file("index.html")->bytes);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;
    bool is_shell;
  };
  // A path whose last part has no extension is taken for a page of the app and gets index.html,
  // even "/some/deep/link". One with an extension must match an embedded file exactly:
  // "/INDEX.HTML" differs in case and "/a/../index.html" is not resolved, so both are 404. The
  // /api prefix is decided first, which is why "/api/nope.json" gets the JSON answer and not the
  // plain one.
  const Case cases[] = {
      {"GET", "/", 200, "text/html", true},
      {"GET", "/index.html", 200, "text/html", true},
      {"GET", "/tasks", 200, "text/html", true},
      {"GET", "/tasks/", 200, "text/html", true},
      {"GET", "/about", 200, "text/html", true},
      {"GET", "/_app", 200, "text/html", true},
      {"GET", "/some/deep/link", 200, "text/html", true},
      // An /api path no route takes is the API's 404, never the app's page (with or without a token).
      {"GET", "/api/nope", 404, "application/json", false},
      {"GET", "/api", 404, "application/json", false},
      {"POST", "/api/nope/deeper", 404, "application/json", false},
      {"DELETE", "/api/nope", 404, "application/json", false},
      {"GET", "/missing.js", 404, "", false},
      {"GET", "/INDEX.HTML", 404, "", false},
      {"GET", "/api/nope.json", 404, "application/json", false},
      {"GET", "/a/../index.html", 404, "", false},
      {"GET", "/loader", 200, "text/html; charset=utf-8", false},
      {"POST", "/some/deep/link", 405, "application/json", false},
  };
  for (const auto& c : cases) {
    Response r = send(router, c.method, c.target, false);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.content_type, c.content_type) << c.target;
    if (c.is_shell) {
      EXPECT_EQ(r.body, shell) << c.target;
      // No other site may frame the dashboard (its buttons approve work), nor may it load from elsewhere.
      EXPECT_NE(r.headers.get("content-security-policy").find("frame-ancestors 'none'"),
                std::string_view::npos)
          << c.target;
      EXPECT_NE(r.headers.get("content-security-policy").find("default-src 'self'"), std::string_view::npos)
          << c.target;
      EXPECT_EQ(r.headers.get("x-frame-options"), "DENY") << c.target;
    }
    // The API's 404 repeats method and target, for example "No such API route: POST
    // /api/nope/deeper", while a missing dashboard file gets a fixed plain text.
    if (c.status == 404 && r.content_type == "application/json") {
      const Json body = Json::parse(r.body);
      EXPECT_EQ(body["error"], std::string("No such API route: ") + c.method + " " + c.target) << c.target;
    } else if (c.status == 404) {
      EXPECT_EQ(r.body, "Not found") << c.target;
    }
  }
  for (bool token : {false, true}) {
    const Response r = send(router, "GET", "/api/nope", token);
    EXPECT_EQ(r.status, 404) << token;
    EXPECT_EQ(r.content_type, "application/json") << token;
  }
  // The page is asked for again on every load, so a new build shows at once.
  EXPECT_EQ(send(router, "GET", "/", false).headers.get("Cache-Control"), "no-cache");
  // "/tasks" is the same shell under another address, so it needs the same caching rule; otherwise
  // a browser could keep an old page for deep links alone.
  EXPECT_EQ(send(router, "GET", "/tasks", false).headers.get("Cache-Control"), "no-cache");
  const Response loader = send(router, "GET", "/loader", false);
  EXPECT_NE(loader.body.find("<title>Quorvessan</title>"), std::string::npos);
  EXPECT_NE(loader.body.find("600"), std::string::npos);
}

// Hashed assets: kept a year by the browser, and sent as the build's stored gzip copy to a client that
// takes gzip (never to one that refuses it with q=0).
TEST(Dashboard, HashedAssetsAreImmutableAndSentGzipped) {
  const Router router = assembled();
  size_t checked = 0;
  for (const auto& f : dashboard_files()) {
    // The .gz entries are the stored copies of other assets and are reached through those, so they
    // are not requested as targets of their own.
    if (!f.path.starts_with("assets/") || f.path.ends_with(".gz")) continue;
    const std::string target = "/" + std::string(f.path);
    const EmbeddedFile* packed = find_dashboard_file(std::string(f.path) + ".gz");
    struct Case {
      const char* accept;
      bool gzipped;
    };
    // The header is read as a list with weights: "GZIP;q=0.5" counts in spite of its case and its
    // place after br, "*" covers gzip too, and a weight of zero refuses it whether written 0 or
    // 0.000. Having no header, or one without gzip, gives the plain file.
    for (const Case& c :
         {Case{nullptr, false}, Case{"gzip, deflate, br", true}, Case{"br;q=1.0, GZIP;q=0.5", true},
          Case{"gzip;q=0", false}, Case{"gzip; q=0.000", false}, Case{"*", true}, Case{"identity", false},
          Case{"deflate", false}}) {
      Request req = test::make_request("GET", target);
      if (c.accept) req.headers.add("Accept-Encoding", c.accept);
      const Response r = test::dispatch(router, req);
      ASSERT_EQ(r.status, 200) << target;
      EXPECT_EQ(r.headers.get("Cache-Control"), "public, max-age=31536000, immutable") << target;
      // An asset without a stored copy goes out plain whatever the client accepts, so both
      // conditions are needed.
      const bool gzipped = packed && c.gzipped;
      EXPECT_EQ(r.headers.get("Content-Encoding"), gzipped ? "gzip" : "")
          << target << " " << (c.accept ? c.accept : "");
      EXPECT_EQ(r.body, gzipped ? packed->bytes : f.bytes) << target;
      // The type follows the asset's own name, not the .gz name, because the compression is stated
      // by Content-Encoding.
      EXPECT_EQ(r.content_type, content_type_for(f.path)) << target;
      // Vary is expected on the plain answers too. A shared cache that stored one without it could
      // hand that form, or the gzip form, to clients with another Accept-Encoding.
      if (packed) {
        EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding") << target;
      }
    }
    ++checked;
  }
  // With no assets the loop would pass without checking anything, so the test reports itself as
  // skipped.
  if (checked == 0) GTEST_SKIP() << "the embedded dashboard is the placeholder: it has no assets";
}

TEST(Dashboard, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The rows fix how the extension is found: the case is ignored ("a/B.HTM", "logo.PNG"), the last
  // dot decides ("app.3f2a.js" is js), and a dot in a folder name does not count ("dir.d/noext").
  // An unknown or absent extension gives application/octet-stream. Note that .js and .mjs map to
  // different types.
  for (const Case& c :
       {Case{"index.html", "text/html"}, Case{"a/B.HTM", "text/html"}, Case{"x.css", "text/css"},
        Case{"_app/immutable/entry/app.3f2a.js", "text/javascript"}, Case{"m.mjs", "application/javascript"},
        Case{"_app/version.json", "application/json"}, Case{"favicon.svg", "image/svg+xml"},
        Case{"logo.PNG", "image/png"}, Case{"robots.txt", "text/plain"}, Case{"sitemap.xml", "text/xml"},
        Case{"install.sh", "application/x-sh"}, Case{"font.woff2", "font/woff2"},
        Case{"blob.xyz", "application/octet-stream"}, Case{"dir.d/noext", "application/octet-stream"},
        Case{"LICENSE", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace assembly_test
}  // namespace qv::gateway
