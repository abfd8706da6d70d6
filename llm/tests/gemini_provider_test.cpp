/*
 * Drives the Gemini provider over real HTTP against a local fake server that answers with the
 * replies pushed beforehand and keeps the requests it got. Whole and streamed calls are checked
 * for what they send, for the result or events they give, and for error texts that do not contain
 * the key. A reply has to be pushed before the call that uses it, since each call blocks until its
 * answer is complete.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "llm/gemini.hpp"
#include "llm/tests/provider_calls.hpp"
#include "testing/fake_model_server.hpp"

namespace qv::llm {
namespace gemini_provider_test {

using qv::test::FakeModelServer;
using test::complete_now;
using test::stream_now;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "AIzaTestSecret";

// Gives equal requests on each call, so a test can build the expected body from a fresh one.
CompletionRequest hello_request(std::string model = "gemini-2.5-flash") {
  CompletionRequest req;
  req.model = std::move(model);
  req.messages = {{ChatRole::System, "brief", {}, {}}, {ChatRole::User, "hi", {}, {}}};
  req.max_tokens = 64;
  return req;
}

class GoogleProviderTest : public ::testing::Test {
 protected:
  FakeModelServer server;
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  // Declared last because its initialiser uses the server's address and the client. The two
  // trailing slashes are deliberate: the targets seen by the server have just one slash before
  // "models".
  GoogleProvider provider{kKey, server.base_url() + "/v1beta//", client};
};

TEST_F(GoogleProviderTest, CompleteSendsTheKeyInAHeaderOnly) {
  // The text is split over two parts, which must be joined to "Hello", and the reported model
  // comes from modelVersion, not from the request.
  server.push(test::reply(
      200, "application/json",
      R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"lo"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2},"modelVersion":"gemini-2.5-flash-001"})"));
  auto r = complete_now(provider, hello_request());
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, "Hello");
  EXPECT_EQ(r->model, "gemini-2.5-flash-001");
  EXPECT_EQ(r->input_tokens, 4u);
  EXPECT_EQ(r->output_tokens, 2u);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(sent.headers.at("x-goog-api-key"), kKey);
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  EXPECT_EQ(sent.body, build_gemini_body(hello_request()));
}

TEST_F(GoogleProviderTest, AModelNameCannotReachAnotherPathOrQuery) {
  server.push(test::reply(200, "application/json", R"({"candidates":[]})"));
  auto r = complete_now(provider, hello_request("x/../../y?key=1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Gemini response contained no candidates");
  // The slashes, the question mark and the equals sign are percent-encoded, so the whole name
  // stays one path segment. The call fails for lack of candidates, but the request was sent and
  // can be inspected.
  EXPECT_EQ(server.requests().at(0).target, "/v1beta/models/x%2F..%2F..%2Fy%3Fkey%3D1:generateContent");
}

TEST_F(GoogleProviderTest, CompleteRefusesAStreamedRequestWithoutSending) {
  auto req = hello_request();
  req.stream = true;
  auto r = complete_now(provider, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "streaming completions are not yet implemented for google provider; use stream_complete");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GoogleProviderTest, FailureStatusesGiveTheSharedTextsWithoutKeys) {
  struct Case {
    int status;
    const char* text;
  };
  // The provider's own error text repeats a URL with a key in it. Only the value up to the next
  // "&" is replaced, so "&alt=sse" must survive.
  const std::string body =
      R"({"error":{"message":"bad request to /v1beta/models/m?key=AIzaLeaked&alt=sse"}})";
  for (const Case& c :
       {Case{401, "LLM error 401 Unauthorized: "}, Case{429, "LLM error 429 Too Many Requests: "},
        Case{500, "LLM error 500 Internal Server Error from provider: "},
        Case{400, "LLM HTTP error 400 Bad Request: "}}) {
    const std::string expected =
        std::string(c.text) +
        R"({"error":{"message":"bad request to /v1beta/models/m?key=redacted&alt=sse"}})";
    server.push(test::reply(c.status, "application/json", body));
    auto whole = complete_now(provider, hello_request());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().joined(), expected);
    server.push(test::reply(c.status, "application/json", body));
    // A failure status makes the streamed call itself fail, with the same text as the whole call,
    // instead of giving a stream that holds an error event.
    auto streamed = stream_now(provider, hello_request());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().joined(), expected);
  }
}

TEST(GoogleProviderSend, SendFailuresNameTheModelAndNeverTheKey) {
  std::string closed_base;
  {
    // The server is destroyed at the end of this block, which leaves an address where nothing
    // listens any more.
    FakeModelServer gone;
    closed_base = gone.base_url();
  }
  auto client = std::make_shared<HttpClient>();
  // The bases are a refused connection, an empty URL and a URL that itself contains the key, so an
  // error that quoted the address would show it.
  for (const std::string& base :
       {closed_base + "/v1beta", std::string(), closed_base + "/x?key=" + kKey + "&"}) {
    GoogleProvider provider(kKey, base, client);
    auto whole = complete_now(provider, hello_request());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), "failed to call Gemini generateContent for model gemini-2.5-flash");
    EXPECT_THAT(whole.error().joined(), Not(HasSubstr(kKey)));
    auto streamed = stream_now(provider, hello_request());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), "failed to call Gemini streamGenerateContent for gemini-2.5-flash");
    EXPECT_THAT(streamed.error().joined(), Not(HasSubstr(kKey)));
  }
}

// Tool-call ids are random: "call_<uuid>" is replaced by "call_#".
std::vector<std::string> without_ids(std::vector<std::string> texts) {
  for (auto& t : texts) {
    // 41 is the 5 characters of "call_" plus the 36 of a UUID, so "start:call_<uuid>:f" becomes
    // "start:call_#:f".
    if (size_t at = t.find("call_"); at != std::string::npos) t.replace(at, 41, "call_#");
  }
  return texts;
}

// Mixes what a reader of server-sent events has to cope with: CRLF and bare LF line ends, a
// comment line, data that is not JSON, and characters of two and three bytes.
const std::string kStream =
    "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"h\xC3\xA9 "
    "\xE2\x9C\x93\"}]}}]}\r\n\r\n"
    ": comment\n"
    "data: "
    "{\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":{\"a\":1}}}]}}]}"
    "\n\n"
    "data: not json\n\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"!\"}]},\"finishReason\":\"STOP\"}],"
    "\"usageMetadata\":{\"promptTokenCount\":1}}";  // the last line has no line feed

// The comment and the bad JSON leave no trace here. One functionCall part gives start, delta and
// end together, and the finish reason gives "done".
const std::vector<std::string> kStreamEvents = {"text:h\xC3\xA9 \xE2\x9C\x93",
                                                "start:call_#:f",
                                                "delta:call_#:{\"a\":1}",
                                                "end:call_#",
                                                "text:!",
                                                "done"};

TEST_F(GoogleProviderTest, StreamGivesTheSameEventsWhereverTheBodyIsCut) {
  server.push(test::reply(200, "text/event-stream", kStream));
  auto whole = stream_now(provider, hello_request());
  ASSERT_TRUE(whole) << whole.error().joined();
  EXPECT_EQ(without_ids(*whole), kStreamEvents);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(sent.headers.at("x-goog-api-key"), kKey);
  EXPECT_EQ(sent.body, build_gemini_body(hello_request()));

  server.push(test::reply(200, "text/event-stream", kStream, FakeModelServer::every_byte(kStream.size())));
  auto bytewise = stream_now(provider, hello_request());
  ASSERT_TRUE(bytewise) << bytewise.error().joined();
  EXPECT_EQ(without_ids(*bytewise), kStreamEvents);

  // Tries every split into two pieces, which includes cuts inside a multi-byte character and
  // between CR and LF.
  for (size_t cut = 1; cut < kStream.size(); ++cut) {
    server.push(test::reply(200, "text/event-stream", kStream, {cut}));
    auto r = stream_now(provider, hello_request());
    ASSERT_TRUE(r) << r.error().joined();
    ASSERT_EQ(without_ids(*r), kStreamEvents) << "cut at " << cut;
  }
}

TEST_F(GoogleProviderTest, AStreamCutShortOrFailingEndsWithAnError) {
  // Just after the tool call and before the finish reason, so events have arrived but the answer
  // is incomplete.
  const size_t half = kStream.find("data: not json");
  auto closing = test::reply(200, "text/event-stream", kStream);
  // Here the connection closes in the middle of the body. The status was already 200, so the call
  // succeeds and the failure arrives as the last event.
  closing.close_after = half;
  server.push(closing);
  auto cut = stream_now(provider, hello_request());
  ASSERT_TRUE(cut) << cut.error().joined();
  ASSERT_FALSE(cut->empty());
  EXPECT_THAT(cut->back(), HasSubstr("error:"));
  EXPECT_THAT(*cut, Not(::testing::Contains("done")));

  // Now the HTTP body is complete in itself; only the absent finish reason shows that the answer
  // was cut short.
  server.push(test::reply(200, "text/event-stream", kStream.substr(0, half)));
  auto short_answer = stream_now(provider, hello_request());
  ASSERT_TRUE(short_answer);
  EXPECT_EQ(short_answer->back(), "error:Gemini stream ended before the answer was complete");

  // The error object sits before the rest of a good answer. It must end the stream, so the "!"
  // that follows it is not delivered.
  server.push(test::reply(200, "text/event-stream",
                          kStream.substr(0, half) +
                              "data: {\"error\":{\"code\":429,\"message\":\"quota "
                              "exceeded\",\"status\":\"RESOURCE_EXHAUSTED\"}}\n\n" +
                              kStream.substr(half)));
  auto failed = stream_now(provider, hello_request());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->back(), "error:quota exceeded");
  EXPECT_THAT(*failed, Not(::testing::Contains("text:!")));
}

}  // namespace gemini_provider_test
}  // namespace qv::llm
