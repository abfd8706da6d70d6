#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http_client.hpp"
#include "llm/anthropic.hpp"
#include "llm/tests/provider_calls.hpp"
#include "testing/fake_model_server.hpp"

namespace qv::llm {
namespace {

using qv::test::FakeModelServer;
using qv::test::ModelReply;
using test::complete_now;
using test::stream_now;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

CompletionRequest hello_request() {
  CompletionRequest req;
  req.model = "claude-test";
  req.messages = {{ChatRole::System, "brief", {}, {}}, {ChatRole::User, "hi", {}, {}}};
  req.temperature = 0.5f;
  return req;
}

class AnthropicProviderTest : public ::testing::Test {
 protected:
  FakeModelServer server;
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  AnthropicProvider provider{"sk-ant-secret", server.base_url() + "/v1/", client};
};

TEST_F(AnthropicProviderTest, CompleteSendsTheBodyWithKeyAndVersionHeaders) {
  server.push(test::reply(200, "application/json",
                          R"({"content":[{"type":"text","text":"Hello"}],"model":"claude-test-1",)"
                          R"("usage":{"input_tokens":3,"output_tokens":1}})"));
  auto r = complete_now(provider, hello_request());
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, "Hello");
  EXPECT_EQ(r->model, "claude-test-1");
  EXPECT_EQ(r->input_tokens, 3u);
  EXPECT_EQ(r->output_tokens, 1u);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.headers.at("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(sent.headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  EXPECT_EQ(sent.body, build_anthropic_body(hello_request(), false));
}

TEST_F(AnthropicProviderTest, CompleteRefusesAStreamedRequestWithoutSending) {
  auto req = hello_request();
  req.stream = true;
  auto r = complete_now(provider, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "streaming completions are not yet implemented for anthropic provider; use stream_complete");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AnthropicProviderTest, FailureStatusesGiveTheSharedTexts) {
  struct Case {
    int status;
    const char* text;
  };
  for (const Case& c :
       {Case{401, "LLM error 401 Unauthorized: nope"}, Case{429, "LLM error 429 Too Many Requests: nope"},
        Case{503, "LLM error 503 Service Unavailable from provider: nope"},
        Case{404, "LLM HTTP error 404 Not Found: nope"}}) {
    server.push(test::reply(c.status, "text/plain", "nope"));
    auto whole = complete_now(provider, hello_request());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().joined(), c.text);
    server.push(test::reply(c.status, "text/plain", "nope"));
    auto streamed = stream_now(provider, hello_request());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().joined(), c.text);
  }
}

TEST_F(AnthropicProviderTest, AnUnreadable2xxAnswerFails) {
  server.push(
      test::reply(200, "application/json", R"({"type":"error","error":{"message":"x"}, "content": 3})"));
  auto r = complete_now(provider, hello_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to deserialize Anthropic messages response");
}

TEST(AnthropicProviderSend, UnreachableOrEmptyBaseUrlNamesTheEndpoint) {
  std::string closed_base;
  {
    FakeModelServer gone;
    closed_base = gone.base_url();
  }
  auto client = std::make_shared<HttpClient>();
  for (const std::string& base : {closed_base, std::string()}) {
    AnthropicProvider provider("k", base, client);
    auto whole = complete_now(provider, hello_request());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), "failed to call Anthropic messages at " + base + "/messages");
    EXPECT_GE(whole.error().chain().size(), 2u);
    auto streamed = stream_now(provider, hello_request());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), "failed to call Anthropic stream at " + base + "/messages");
  }
}

const std::string kStream =
    "event: message_start\r\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"content\":[]}}\r\n\r\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"h\xC3\xA9 "
    "\xE2\x9C\x93\"}}\n\n"
    ": keep-alive\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu\","
    "\"name\":\"f\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
    "\"{\\\"a\\\":\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
    "\"1}\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

const std::vector<std::string> kStreamEvents = {
    "text:h\xC3\xA9 \xE2\x9C\x93", "start:tu:f", "delta:tu:{\"a\":", "delta:tu:1}", "end:tu", "done"};

TEST_F(AnthropicProviderTest, StreamGivesTheSameEventsWhereverTheBodyIsCut) {
  server.push(test::reply(200, "text/event-stream", kStream));
  auto whole = stream_now(provider, hello_request());
  ASSERT_TRUE(whole) << whole.error().joined();
  EXPECT_EQ(*whole, kStreamEvents);
  EXPECT_EQ(server.requests()[0].body, build_anthropic_body(hello_request(), true));

  server.push(test::reply(200, "text/event-stream", kStream, FakeModelServer::every_byte(kStream.size())));
  auto bytewise = stream_now(provider, hello_request());
  ASSERT_TRUE(bytewise) << bytewise.error().joined();
  EXPECT_EQ(*bytewise, kStreamEvents);

  for (size_t cut = 1; cut < kStream.size(); ++cut) {
    server.push(test::reply(200, "text/event-stream", kStream, {cut}));
    auto r = stream_now(provider, hello_request());
    ASSERT_TRUE(r) << r.error().joined();
    ASSERT_EQ(*r, kStreamEvents) << "cut at " << cut;
  }
}

TEST_F(AnthropicProviderTest, AStreamCutShortOrFailingEndsWithAnError) {
  const size_t half = kStream.find("event: content_block_start");
  auto closing = test::reply(200, "text/event-stream", kStream);
  closing.close_after = half;
  server.push(closing);
  auto cut = stream_now(provider, hello_request());
  ASSERT_TRUE(cut) << cut.error().joined();
  ASSERT_FALSE(cut->empty());
  EXPECT_EQ(cut->front(), kStreamEvents.front());
  EXPECT_THAT(cut->back(), HasSubstr("error:"));
  EXPECT_THAT(*cut, Not(::testing::Contains("done")));

  server.push(test::reply(200, "text/event-stream", kStream.substr(0, half)));
  auto short_answer = stream_now(provider, hello_request());
  ASSERT_TRUE(short_answer);
  EXPECT_THAT(*short_answer, ElementsAre(kStreamEvents.front(),
                                         "error:Anthropic stream ended before the answer was complete"));

  server.push(test::reply(
      200, "text/event-stream",
      kStream.substr(0, half) +
          "event: error\ndata: "
          "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n" +
          kStream.substr(half)));
  auto failed = stream_now(provider, hello_request());
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, ElementsAre(kStreamEvents.front(), "error:Overloaded"));
}

TEST_F(AnthropicProviderTest, DroppingTheStreamStopsTheTransfer) {
  std::string body;
  for (int i = 0; i < 200; ++i) {
    body += "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n";
  }
  std::vector<size_t> cuts;
  for (size_t at = 500; at < body.size(); at += 500) cuts.push_back(at);
  auto slow = test::reply(200, "text/event-stream", body, cuts);
  slow.gap = std::chrono::milliseconds(20);
  server.push(slow);
  auto first = qv::test::run_coro([](AnthropicProvider& p) -> boost::asio::awaitable<std::string> {
    auto stream = co_await p.stream_complete(hello_request());
    if (!stream) co_return stream.error().joined();
    auto event = co_await (*stream)->next();
    co_return event ? test::event_text(*event) : "none";
  }(provider));
  EXPECT_EQ(first, "text:x");
  EXPECT_TRUE(server.wait_for_dropped(1));
}

TEST_F(AnthropicProviderTest, DroppingAStreamWhoseServerStalledStopsTheTransferAtOnce) {
  auto stalled = test::reply(200, "text/event-stream", kStream);
  stalled.stall_after = kStream.find("event: content_block_start");
  server.push(stalled);
  // The server sees the connection go while the reader would still be waiting for its idle time-out.
  auto seen = qv::test::run_coro([](AnthropicProvider& p,
                                    FakeModelServer& s) -> boost::asio::awaitable<std::string> {
    {
      auto stream = co_await p.stream_complete(hello_request());
      if (!stream) co_return stream.error().joined();
      auto event = co_await (*stream)->next();
      if (!event || test::event_text(*event) != kStreamEvents.front()) co_return "no first event";
    }
    // Looked for well inside the reader's 60 s idle time-out, however slow the machine.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto before_the_idle_cut = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s.connections_dropped_by_client() == 0 && std::chrono::steady_clock::now() < before_the_idle_cut) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return s.connections_dropped_by_client() == 1 ? "dropped" : "still open";
  }(provider, server));
  EXPECT_EQ(seen, "dropped");
}

}  // namespace
}  // namespace qv::llm
