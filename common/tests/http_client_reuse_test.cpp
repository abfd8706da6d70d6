// The outgoing client keeps connections open for the next request to the same server, and what it
// does when a kept connection turns out to be gone: never a second copy of a request the server may
// have acted on.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "testing/kept_connection_server.hpp"
#include "testing/run_coro.hpp"

namespace qv {
namespace http_client_reuse_test {

using namespace std::chrono_literals;
using test::FakeRequest;
using test::KeptConnectionServer;
using test::KeptReply;
using test::run_coro;
using Then = KeptReply::Then;

HttpLimits quick_limits() {
  HttpLimits limits;
  limits.connect_timeout = 2s;
  limits.total_timeout = 5s;
  return limits;
}

// Answers each request with its own number, ended as `plan` says for that number (1-based); Keep
// for numbers past its end.
KeptConnectionServer::Handler numbered(std::vector<Then> plan) {
  auto count = std::make_shared<std::atomic<size_t>>(0);
  return [plan = std::move(plan), count](const FakeRequest&) {
    const size_t n = ++*count;
    KeptReply reply;
    reply.body = R"({"n":)" + std::to_string(n) + "}";
    reply.then = n <= plan.size() ? plan[n - 1] : Then::Keep;
    return reply;
  };
}

HttpRequest post(const KeptConnectionServer& server, std::string body) {
  return HttpRequest{"POST",
                     server.base_url() + "/v1/chat/completions",
                     {{"Content-Type", "application/json"}},
                     std::move(body)};
}

TEST(HttpClientReuse, LaterRequestsToTheSameServerTravelOnTheKeptConnection) {
  KeptConnectionServer server(numbered({}));
  HttpClient client;
  auto first = run_coro(client.send(post(server, R"({"turn":1})"), quick_limits()));
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ(first->body, R"({"n":1})");
  auto stream = run_coro(client.open_stream(post(server, R"({"turn":2})"), quick_limits()));
  ASSERT_TRUE(stream) << stream.error().joined();
  EXPECT_EQ(run_coro((*stream)->read_rest()), R"({"n":2})");
  stream->reset();
  auto third = run_coro(client.send({"GET", server.base_url() + "/v1/models", {}, ""}, quick_limits()));
  ASSERT_TRUE(third) << third.error().joined();
  EXPECT_EQ(third->body, R"({"n":3})");

  EXPECT_EQ(server.connections_accepted(), 1);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"turn":1})");
  EXPECT_EQ(requests[1].body, R"({"turn":2})");
}

TEST(HttpClientReuse, AConnectionTheServerClosedWhileIdleIsNotUsedAgain) {
  KeptConnectionServer server(numbered({Then::CloseWhenIdle}));
  HttpClient client;
  ASSERT_TRUE(run_coro(client.send(post(server, "{}"), quick_limits())));
  ASSERT_TRUE(server.wait_for_server_closes(1));

  auto next = run_coro(client.send(post(server, R"({"again":true})"), quick_limits()));
  ASSERT_TRUE(next) << next.error().joined();
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, R"({"n":2})");
  EXPECT_EQ(server.connections_accepted(), 2);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The server reads the second request on the kept connection and then closes it: whether it acted on
// the request cannot be known, so only a request that changes nothing is sent again, and once.
TEST(HttpClientReuse, ARequestLostOnAKeptConnectionIsSentAgainOnlyWhenThatChangesNothing) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<Then> plan;
    bool answered;
    size_t requests_seen;  // by the server, the first (answered) one included
  };
  const std::vector<Case> cases = {
      {"a POST is not repeated", "POST", {Then::Keep, Then::CloseUnanswered}, false, 2},
      {"a GET is asked again on a new connection", "GET", {Then::Keep, Then::CloseUnanswered}, true, 3},
      {"a GET is asked again once only",
       "GET",
       {Then::Keep, Then::CloseUnanswered, Then::CloseUnanswered},
       false,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptConnectionServer server(numbered(c.plan));
    HttpClient client;
    HttpRequest request{c.method,
                        server.base_url() + "/v1/thing",
                        {{"Content-Type", "application/json"}},
                        c.method == std::string("POST") ? R"({"charge":1})" : ""};
    ASSERT_TRUE(run_coro(client.send(request, quick_limits())));
    auto second = run_coro(client.send(request, quick_limits()));
    EXPECT_EQ(static_cast<bool>(second), c.answered) << (second ? second->body : second.error().joined());
    if (second) {
      EXPECT_EQ(second->body, R"({"n":3})");
    }
    if (!second && c.method == std::string("POST")) {
      EXPECT_NE(second.error().joined().find("not sent again"), std::string::npos) << second.error().joined();
    }
    EXPECT_EQ(server.requests().size(), c.requests_seen);
  }
}

// A failure after the request went out, whatever the transfer's words for it, is marked on the error:
// the server may have acted on it, and a caller that may ask again (a model call) decides by the mark.
// A failure before anything went out is not marked.
TEST(HttpClientReuse, AFailureAfterTheRequestWentOutIsMarkedSo) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<Then> plan;  // a first Keep: the failing request travels on the kept connection
  };
  const std::vector<Case> cases = {
      {"a POST lost on the kept connection, closed", "POST", {Then::Keep, Then::CloseUnanswered}},
      {"a POST lost on the kept connection, reset", "POST", {Then::Keep, Then::ResetUnanswered}},
      {"a GET lost on the kept connection and again on a new one",
       "GET",
       {Then::Keep, Then::ResetUnanswered, Then::CloseUnanswered}},
      {"a new connection reset after the request", "POST", {Then::ResetUnanswered}},
      {"a new connection closed after the request", "POST", {Then::CloseUnanswered}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptConnectionServer server(numbered(c.plan));
    HttpClient client;
    HttpRequest request{c.method,
                        server.base_url() + "/v1/thing",
                        {{"Content-Type", "application/json"}},
                        c.method == std::string("POST") ? R"({"charge":1})" : ""};
    if (c.plan.front() == Then::Keep) {
      ASSERT_TRUE(run_coro(client.send(request, quick_limits())));
    }
    auto lost = run_coro(client.send(request, quick_limits()));
    ASSERT_FALSE(lost) << lost->body;
    EXPECT_EQ(lost.error().kind(), ErrorKind::NoAnswerAfterSend) << lost.error().joined();
  }

  HttpClient client;
  auto refused = run_coro(client.send({"POST", "http://127.0.0.1:1/v1/thing", {}, "{}"}, quick_limits()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other) << refused.error().joined();
  KeptConnectionServer server(numbered({}));
  HttpLimits guarded = quick_limits();
  guarded.address_policy = [](std::string_view, uint16_t) { return false; };
  auto not_allowed = run_coro(client.send(post(server, "{}"), guarded));
  ASSERT_FALSE(not_allowed);
  EXPECT_EQ(not_allowed.error().kind(), ErrorKind::Other) << not_allowed.error().joined();
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientReuse, AnAnswerCutOffMidBodyIsAFailureAndTheRequestIsNotRepeated) {
  KeptConnectionServer server(numbered({Then::Keep, Then::CloseMidAnswer}));
  HttpClient client;
  ASSERT_TRUE(run_coro(client.send(post(server, "{}"), quick_limits())));
  auto cut = run_coro(client.send(post(server, R"({"charge":1})"), quick_limits()));
  ASSERT_TRUE(cut) << cut.error().joined();
  EXPECT_EQ(cut->status, 200);
  EXPECT_TRUE(cut->body_error.has_value());
  EXPECT_EQ(cut->body, "");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections_accepted(), 1);
}

}  // namespace http_client_reuse_test
}  // namespace qv
