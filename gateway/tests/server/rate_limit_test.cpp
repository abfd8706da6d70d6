// The request throttles: the fixed windows and their pruning, the account back-off and its bound, the
// client identity behind trusted proxies, and the limits through a real listener on a loopback and a
// non-loopback bind.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gateway/src/config/ip_network.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/http_server.hpp"
#include "gateway/src/server/rate_limit.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(FixedWindow, CountsRefusalsAndRestartsAfterSixtySeconds) {
  FixedWindowLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (int i = 1; i <= 240; ++i)
    ASSERT_TRUE(limiter.allow("api:alice", 240, t0 + std::chrono::milliseconds(i - 1)));
  EXPECT_FALSE(limiter.allow("api:alice", 240, t0 + 1s));
  // However slowly it keeps sending, the client stays refused until its window is 60 s old.
  EXPECT_FALSE(limiter.allow("api:alice", 240, t0 + 59s));
  EXPECT_TRUE(limiter.allow("api:bob", 240, t0 + 59s));  // another key has its own count
  EXPECT_TRUE(limiter.allow("api:alice", 240, t0 + 60s));
  // The new window started with that request: 239 more pass, the next does not.
  for (int i = 0; i < 239; ++i) ASSERT_TRUE(limiter.allow("api:alice", 240, t0 + 61s));
  EXPECT_FALSE(limiter.allow("api:alice", 240, t0 + 61s));
}

TEST(FixedWindow, PrunesOldWindowsOnlyAboveFourThousandNinetySixKeys) {
  FixedWindowLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (int i = 0; i < 4000; ++i) limiter.allow("old:" + std::to_string(i), 5, t0);
  for (int i = 0; i < 96; ++i) limiter.allow("fresh:" + std::to_string(i), 5, t0 + 30s);
  EXPECT_EQ(limiter.key_count(), 4096u);
  // 4096 keys: no pruning yet, however old.
  limiter.allow("fresh:0", 5, t0 + 70s);
  EXPECT_EQ(limiter.key_count(), 4096u);
  // The 4097th key prunes every window begun 60 s or more ago and keeps the rest, its own included.
  limiter.allow("new", 5, t0 + 70s);
  EXPECT_EQ(limiter.key_count(), 97u);
}

TEST(FixedWindow, CountsEveryRequestOfOneKeyArrivingFromManyThreadsAtOnce) {
  FixedWindowLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (limiter.allow("api:alice", 1000, t0 + std::chrono::milliseconds(i))) admitted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1000) << "exactly the limit of the 4,000 requests, none counted twice or lost";
  EXPECT_FALSE(limiter.allow("api:alice", 1000, t0 + 59s));
  EXPECT_TRUE(limiter.allow("api:alice", 1000, t0 + 60s)) << "a new window";
  EXPECT_EQ(limiter.key_count(), 1u);
}

TEST(AccountThrottle, BacksOffDoublesForgetsAndStaysBounded) {
  FailureThrottle throttle;
  const auto t0 = FailureThrottle::Clock::time_point{} + 10000s;
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(throttle.record_failure("login:alice", t0), std::nullopt) << i;
  EXPECT_EQ(throttle.retry_after("login:alice", t0), std::nullopt);
  EXPECT_EQ(throttle.record_failure("login:alice", t0), 1u);
  EXPECT_EQ(throttle.retry_after("login:alice", t0), 1u);
  EXPECT_EQ(throttle.retry_after("login:alice", t0 + 1s), std::nullopt);
  EXPECT_EQ(throttle.record_failure("login:alice", t0 + 1s), 2u);
  auto t = t0 + 1s;
  uint64_t last = 0;
  for (int n = 8; n <= 20; ++n) last = *throttle.record_failure("login:alice", t);
  EXPECT_EQ(last, 900u);  // capped
  throttle.record_success("login:alice");
  EXPECT_EQ(throttle.retry_after("login:alice", t), std::nullopt);
  EXPECT_EQ(throttle.size(), 0u);
  // A failure more than an hour after the previous one counts as the first.
  for (int i = 0; i < 5; ++i) throttle.record_failure("recover:bob", t0);
  EXPECT_EQ(throttle.record_failure("recover:bob", t0 + 3601s), std::nullopt);

  // Many names tried once each: the stale ones are swept and the table never exceeds its cap.
  for (int i = 0; i < 5000; ++i) throttle.record_failure("login:u" + std::to_string(i), t0);
  EXPECT_EQ(throttle.size(), 5001u);
  throttle.sweep(t0 + 7200s);
  EXPECT_EQ(throttle.size(), 1u);  // recover:bob failed within the hour and stays
  for (int i = 0; i < 70000; ++i) throttle.record_failure("login:v" + std::to_string(i), t0 + 7200s);
  EXPECT_LE(throttle.size(), 65536u);
}

TEST(ClientIdentity, TrustedProxiesAndAccountKeys) {
  std::vector<std::string> warnings;
  const auto trusted = config::parse_trusted_proxies({"10.0.0.0/8", "fd00::/8"}, warnings);
  struct Case {
    const char* peer;
    const char* forwarded;  // nullptr: no header
    const char* identity;
  };
  for (const Case& c :
       {Case{"10.1.2.3", "198.51.100.7, 203.0.113.9", "203.0.113.9"},
        Case{"192.0.2.1", "198.51.100.7, 203.0.113.9", "192.0.2.1"}, Case{"10.1.2.3", "garbage", "10.1.2.3"},
        Case{"10.1.2.3", nullptr, "10.1.2.3"}, Case{"10.1.2.3", "203.0.113.9\x01", "10.1.2.3"},
        Case{"fd00::1", "2001:db8:0:0::7", "2001:db8::7"},
        Case{"::ffff:10.1.2.3", "203.0.113.9", "::ffff:10.1.2.3"},  // no family mixing
        Case{"", "203.0.113.9", "unknown"}}) {
    Request req;
    req.peer_address = c.peer;
    if (c.forwarded) req.headers.add("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(client_ip(req, trusted), c.identity) << c.peer << " / " << (c.forwarded ? c.forwarded : "-");
  }
  EXPECT_EQ(account_key("login", "  Alice "), "login:alice");
}

// ---- through a real listener ----

struct LiveServer {
  boost::asio::io_context io;
  std::unique_ptr<HttpServer> server;
  std::thread thread;

  LiveServer(const std::string& address, Router router) {
    auto bound = HttpServer::bind(io, address, 0);
    if (!bound) throw std::runtime_error(bound.error().render());
    server = std::move(*bound);
    server->serve(std::make_shared<const Router>(std::move(router)));
    thread = std::thread([this] { io.run(); });
  }
  ~LiveServer() {
    server->shutdown(1s, [this] { io.stop(); });
    thread.join();
  }

  // One request on a fresh connection.
  int status(const std::string& method, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    namespace http = boost::beast::http;
    boost::asio::io_context client_io;
    boost::asio::ip::tcp::socket socket(client_io);
    socket.connect({boost::asio::ip::make_address(server->address()), server->port()});
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, server->address());
    for (const auto& [k, v] : headers) req.set(k, v);
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(socket, buf, res);
    return static_cast<int>(res.result_int());
  }
};

struct Sessions : AccountSessions {
  awaitable<Result<std::optional<AuthContext>>> resolve(std::string token) override {
    if (token == "session-1")
      co_return std::optional<AuthContext>(AuthContext{"u1", "acme", AuthKind::Account});
    co_return std::optional<AuthContext>{};
  }
};

// The protected API and the public sign-in routes, layered as the assembly layers them, with fresh
// counters.
Router live_router(bool loopback_bind) {
  RateLimitSettings limits;
  limits.loopback_bind = loopback_bind;
  limits.auth_counter = std::make_shared<FixedWindowLimiter>();
  limits.principal_counter = std::make_shared<FixedWindowLimiter>();
  auto ok = [](Request&) -> awaitable<Response> { co_return status_response(200); };
  Router protected_api;
  protected_api.get("/api/metrics", Access::Public, ok);
  protected_api.layer("rate_limit", authenticated_rate_layer(limits));
  AuthServices auth;
  auth.settings.static_token = "tok";
  auth.sessions = std::make_shared<Sessions>();
  protected_api.layer("bearer", bearer_layer(std::move(auth)));
  Router sign_in;
  sign_in.post("/api/auth/login", Access::Public, ok);
  sign_in.post("/api/auth/register", Access::Public, ok);
  sign_in.post("/api/auth/recover", Access::Public, [](Request&) -> awaitable<Response> {
    co_return error_response(401, "Wrong username or recovery code");
  });
  sign_in.layer("sign_in_rate_limit", public_auth_rate_layer(limits));
  Router root;
  root.merge(std::move(protected_api));
  root.merge(std::move(sign_in));
  return root;
}

TEST(RateLimitLive, NonLoopbackBindLimitsApiAndSignIn) {
  LiveServer live("127.0.0.2", live_router(false));
  const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", "Bearer tok"}};
  for (int i = 1; i <= 240; ++i) ASSERT_EQ(live.status("GET", "/api/metrics", token), 200) << i;
  EXPECT_EQ(live.status("GET", "/api/metrics", token), 429);
  // An unauthenticated request is refused by the bearer layer and never counted.
  EXPECT_EQ(live.status("GET", "/api/metrics"), 401);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(live.status("POST", "/api/auth/register"), 200) << i;
  EXPECT_EQ(live.status("POST", "/api/auth/register"), 429);
  // Logins have their own bucket.
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(live.status("POST", "/api/auth/login"), 200) << i;
  EXPECT_EQ(live.status("POST", "/api/auth/login"), 429);
}

TEST(RateLimitLive, LoopbackBindLimitsOnlyWhatTheRelayBrings) {
  LiveServer live("127.0.0.1", live_router(true));
  const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", "Bearer tok"}};
  for (int i = 1; i <= 300; ++i) ASSERT_EQ(live.status("GET", "/api/metrics", token), 200) << i;
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(live.status("POST", "/api/auth/login"), 200) << i;

  // Relayed requests count, even with an empty header value: sign-in per address, API per principal.
  const std::vector<std::pair<std::string, std::string>> relay = {{"x-quorvessan-relay", ""}};
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(live.status("POST", "/api/auth/login", relay), 200) << i;
  EXPECT_EQ(live.status("POST", "/api/auth/login", relay), 429);
  const std::vector<std::pair<std::string, std::string>> relayed_session = {
      {"Authorization", "Bearer session-1"}, {"x-quorvessan-relay", "1"}};
  for (int i = 1; i <= 240; ++i) ASSERT_EQ(live.status("GET", "/api/metrics", relayed_session), 200) << i;
  EXPECT_EQ(live.status("GET", "/api/metrics", relayed_session), 429);
  // Off the relay the same principal is still served.
  EXPECT_EQ(live.status("GET", "/api/metrics", {{"Authorization", "Bearer session-1"}}), 200);
}

TEST(RateLimitLive, TheMachinesOwnCallersAreCountedOnlyForRefusedSecrets) {
  LiveServer live("127.0.0.1", live_router(true));
  // Sign-ins that work are given back; refused secrets count, from this machine too.
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(live.status("POST", "/api/auth/login"), 200) << i;
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(live.status("POST", "/api/auth/recover"), 401) << i;
  EXPECT_EQ(live.status("POST", "/api/auth/recover"), 429);
  // The whole sign-in count of this address is used up for the window, not only recovery's.
  EXPECT_EQ(live.status("POST", "/api/auth/login"), 429);
  // What the relay brings is counted apart: the machine's own guesses do not use it up.
  EXPECT_EQ(live.status("POST", "/api/auth/login", {{"x-quorvessan-relay", "1"}}), 200);
}

TEST(FixedWindow, AGivenBackRequestFreesItsPlaceAndTheWaitIsTheWindowsRest) {
  FixedWindowLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  ASSERT_TRUE(limiter.allow("k", 1, t0));
  EXPECT_FALSE(limiter.allow("k", 1, t0));
  limiter.give_back("k");
  limiter.give_back("k");
  EXPECT_TRUE(limiter.allow("k", 1, t0 + 1s));
  limiter.give_back("k");
  limiter.give_back("k");  // never below nothing
  EXPECT_TRUE(limiter.allow("k", 1, t0 + 2s));
  EXPECT_FALSE(limiter.allow("k", 1, t0 + 2s));
  EXPECT_EQ(limiter.seconds_left("k", t0 + 2s), 58u);
  EXPECT_EQ(limiter.seconds_left("k", t0 + 59500ms), 1u);
  EXPECT_EQ(limiter.seconds_left("unknown", t0), 1u);
}

}  // namespace
}  // namespace qv::gateway
