// Redirect following and the body bound that cuts instead of failing.
#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::run_coro;

// The answer is written raw so that the Location reaches the client exactly as given, relative or
// with a fragment. The zero Content-Length tells the client that no body follows.
FakeResponse redirect(int status, const std::string& location) {
  FakeResponse r;
  r.raw = fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                      status, location);
  return r;
}

// With 0 hops a redirect is handed back as the answer itself. The timeouts bound a call that gets
// stuck, so it fails instead of hanging the test.
HttpLimits following(int hops) {
  HttpLimits limits;
  limits.connect_timeout = 2s;
  limits.total_timeout = 5s;
  limits.max_redirects = hops;
  return limits;
}

TEST(HttpClientRedirects, FollowedOnlyWhenAskedAndResolvedAgainstTheRequest) {
  FakeHttpServer server([](const FakeRequest& r) {
    // A relative target replaces the last segment of the request's path: next?x=1 against /a/start
    // gives /a/next?x=1. The fragment is not sent to the server, which the echoed target shows.
    if (r.target == "/a/start") return redirect(302, "next?x=1#frag");
    return FakeResponse{200, "text/plain", "done at " + r.target};
  });
  HttpClient client;
  auto unfollowed = run_coro(client.send({"GET", server.base_url() + "/a/start", {}, ""}, following(0)));
  ASSERT_TRUE(unfollowed) << unfollowed.error().joined();
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->header("location"), "next?x=1#frag");

  auto followed = run_coro(client.send({"GET", server.base_url() + "/a/start", {}, ""}, following(10)));
  ASSERT_TRUE(followed) << followed.error().joined();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "done at /a/next?x=1");
}

TEST(HttpClientRedirects, MethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    const char* method;
    const char* next_method;
    bool keeps_body;
  };
  // A 303 turns each of these methods into a GET without a body. A 301 or 302 does so for POST,
  // while PUT under 302 keeps its method and body, as do the 307 and 308 rows.
  const Case cases[] = {
      {303, "POST", "GET", false},   {303, "PUT", "GET", false},    {302, "POST", "GET", false},
      {301, "POST", "GET", false},   {302, "PUT", "PUT", true},     {307, "POST", "POST", true},
      {308, "PATCH", "PATCH", true}, {303, "DELETE", "GET", false},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with an empty request list, so got[0] is the first request
    // and got[1] the followed one.
    FakeHttpServer server([&](const FakeRequest& r) {
      if (r.target == "/first") return redirect(c.status, "/second");
      return FakeResponse{200, "text/plain", "ok"};
    });
    HttpClient client;
    auto answer = run_coro(client.send(
        {c.method, server.base_url() + "/first", {{"Content-Type", "application/json"}}, "{\"a\":1}"},
        following(3)));
    ASSERT_TRUE(answer) << c.status << " " << c.method << ": " << answer.error().joined();
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u) << c.status << " " << c.method;
    EXPECT_EQ(got[1].method, c.next_method) << c.status << " " << c.method;
    EXPECT_EQ(got[1].body, c.keeps_body ? "{\"a\":1}" : "") << c.status << " " << c.method;
    // Content-Type describes the body, so it has to go when the body is dropped and stay when it
    // is resent.
    EXPECT_EQ(got[1].headers.contains("content-type"), c.keeps_body) << c.status << " " << c.method;
  }
}

TEST(HttpClientRedirects, CredentialsStayWithTheirOrigin) {
  FakeHttpServer other([](const FakeRequest&) { return FakeResponse{200, "text/plain", "other"}; });
  // Two servers running at once cannot share both address and port, so /away leads to another
  // origin while /same stays within this one. The handler holds a reference to the other server,
  // which is therefore declared first and destroyed last.
  FakeHttpServer server([&](const FakeRequest& r) {
    if (r.target == "/same") return redirect(302, "/landing");
    if (r.target == "/away") return redirect(302, other.base_url() + "/landing");
    return FakeResponse{200, "text/plain", "here"};
  });
  HttpClient client;
  HttpHeaders headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Trace", "t"}};
  ASSERT_TRUE(run_coro(client.send({"GET", server.base_url() + "/same", headers, ""}, following(3))));
  ASSERT_TRUE(run_coro(client.send({"GET", server.base_url() + "/away", headers, ""}, following(3))));

  auto here = server.requests();
  // The three are /same, its /landing and /away, in that order; the landing after /away went to
  // the other server. Index 1 is thus the hop within the origin.
  ASSERT_EQ(here.size(), 3u);
  EXPECT_EQ(here[1].headers["authorization"], "Bearer secret");
  EXPECT_EQ(here[1].headers["cookie"], "s=1");
  auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].headers.contains("authorization"));
  EXPECT_FALSE(away[0].headers.contains("cookie"));
  // An ordinary header still crosses to the other origin, so the hop drops the credentials and not
  // the whole header list.
  EXPECT_EQ(away[0].headers["x-trace"], "t");
}

TEST(HttpClientRedirects, TooManyHopsOrARefusedHopFailTheCall) {
  FakeHttpServer other([](const FakeRequest&) { return FakeResponse{200, "text/plain", "other"}; });
  FakeHttpServer server([&](const FakeRequest& r) {
    if (r.target == "/loop") return redirect(307, "/loop");
    return redirect(302, other.base_url() + "/x");
  });
  HttpClient client;
  auto looped = run_coro(client.send({"GET", server.base_url() + "/loop", {}, ""}, following(3)));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "too many redirects (more than 3)");
  // The limit counts hops, not requests: the first request and three followed ones make four, and
  // the fourth redirect fails the call.
  EXPECT_EQ(server.requests().size(), 4u);

  HttpLimits checked = following(3);
  std::vector<std::string> shown;
  // The check is given the absolute target of a hop before any request goes there, and the failure
  // it returns becomes the error of the call.
  checked.redirect_check = [&](std::string_view url) -> Status {
    shown.emplace_back(url);
    return fail("not there");
  };
  auto refused = run_coro(client.send({"GET", server.base_url() + "/elsewhere", {}, ""}, checked));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not there");
  // One entry only: the URL the caller asked for is not put to the check, just the redirect's
  // target.
  EXPECT_EQ(shown, std::vector<std::string>{other.base_url() + "/x"});
  EXPECT_TRUE(other.requests().empty());

  // The URL parser reads this as 127.0.0.1 with a path, libcurl as a name: it is not followed, so a
  // credential for this address cannot ride along to whatever the name resolves to.
  FakeHttpServer misleading(
      [](const FakeRequest&) { return redirect(302, "http://127.0.0.1.evil.example/landing"); });
  // These limits carry no redirect_check, so the refusal comes from the client's own reading of
  // the target.
  auto misread = run_coro(client.send(
      {"GET", misleading.base_url() + "/", {{"Authorization", "Bearer secret"}}, ""}, following(3)));
  ASSERT_FALSE(misread);
  EXPECT_EQ(misread.error().message(),
            "the redirect target `http://127.0.0.1.evil.example/landing` is not a valid URL");
}

TEST(HttpClientRedirects, AStreamFollowsToItsBodyOnlyWhenAsked) {
  FakeHttpServer other([](const FakeRequest& r) {
    return FakeResponse{200, "text/plain", "body of " + r.target};
  });
  FakeHttpServer server([&](const FakeRequest& r) {
    if (r.target == "/loop") return redirect(307, "/loop");
    return redirect(302, other.base_url() + "/file");
  });
  HttpClient client;
  auto unfollowed = run_coro(client.open_stream({"GET", server.base_url() + "/start", {}, ""}, following(0)));
  ASSERT_TRUE(unfollowed) << unfollowed.error().joined();
  EXPECT_EQ((*unfollowed)->status(), 302);

  // The stream handed back is that of the final answer: its status is 200 and its body comes from
  // the other server, with nothing of the 302 left in it.
  auto followed = run_coro(client.open_stream({"GET", server.base_url() + "/start", {}, ""}, following(10)));
  ASSERT_TRUE(followed) << followed.error().joined();
  EXPECT_EQ((*followed)->status(), 200);
  EXPECT_EQ(run_coro((*followed)->read_rest()), "body of /file");

  // A loop past the limit fails open_stream itself, so the caller gets an error and no stream.
  auto looped = run_coro(client.open_stream({"GET", server.base_url() + "/loop", {}, ""}, following(2)));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "too many redirects (more than 2)");
}

TEST(HttpClientBodyBound, CutsInsteadOfFailingWhenAsked) {
  const std::string big(5000, 'x');
  FakeHttpServer server([&](const FakeRequest& r) {
    // One body is exactly as long as the bound set below and the other five times as long, to test
    // both sides of the cut.
    return FakeResponse{200, "text/plain", r.target == "/exact" ? big.substr(0, 1000) : big};
  });
  HttpClient client;
  HttpLimits limits = following(0);
  limits.max_body_bytes = 1000;
  limits.truncate_at_max_body = true;
  auto cut = run_coro(client.send({"GET", server.base_url() + "/big", {}, ""}, limits));
  ASSERT_TRUE(cut) << cut.error().joined();
  // A cut body counts as a success: body_error stays unset and body_truncated is the one sign that
  // the 1000 bytes are not the whole 5000.
  EXPECT_FALSE(cut->body_error);
  EXPECT_TRUE(cut->body_truncated);
  EXPECT_EQ(cut->body, big.substr(0, 1000));

  auto exact = run_coro(client.send({"GET", server.base_url() + "/exact", {}, ""}, limits));
  ASSERT_TRUE(exact) << exact.error().joined();
  // Reaching the bound is not a cut. The flag is set when more than 1000 bytes arrive, so a body
  // that just fits is reported as complete.
  EXPECT_FALSE(exact->body_truncated);
  EXPECT_EQ(exact->body.size(), 1000u);
}

}  // namespace
}  // namespace qv
