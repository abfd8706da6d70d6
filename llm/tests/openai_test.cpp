/*
 * Tests the OpenAI adapter from the JSON it sends to the events it reports. Body and endpoint are
 * compared as exact strings; the rest goes through an OpenAiProvider that talks to a
 * FakeModelServer, whose replies are queued first and used up in order. Tables of cases feed the
 * parameterised tests for answers, failures and broken streams. Streams are opened and drained by
 * stream_events, which reduces them to text lines that can be compared as a list. Several failure
 * tests also search their output for the key, which must not turn up there.
 */
#include "llm/openai.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/http_client.hpp"
#include "llm/openai_wire.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/stream_events.hpp"

namespace qv::llm {
namespace openai_test {

using namespace std::chrono_literals;
using qv::test::FakeModelServer;
using qv::test::ModelReply;
using qv::test::run_coro;
using Lines = std::vector<std::string>;

// The leak checks look for this exact text, so a provider whose output they examine has to be
// built with it.
const std::string kKey = "sk-test-SECRET-0123";

CompletionRequest hello(std::string model = "gpt-test") {
  CompletionRequest req;
  req.model = std::move(model);
  req.messages = {ChatMessage{ChatRole::User, "Hello", std::nullopt, std::nullopt}};
  return req;
}

// Tests that wait for a time-out pass their own values: the second limits the whole exchange, the
// third the silence within a stream.
OpenAiProvider provider_for(const FakeModelServer& server,
                            AdapterTimeouts timeouts = OpenAiProvider::default_timeouts()) {
  return OpenAiProvider(kKey, server.base_url() + "/v1", std::make_shared<HttpClient>(), timeouts);
}

TEST(OpenAiRequestBody, MatchesTheGoldenBodyByteForByte) {
  CompletionRequest req;
  req.model = "gpt-4o";
  // The assistant turns cover three forms. Empty text beside a call drops the content member,
  // empty text without calls keeps "content":"", and a call list that is set but empty is written
  // as "tool_calls":[]. Call arguments travel as a string holding JSON, hence the doubled quoting
  // in the expected body, and the tool result is passed on as plain text without being parsed.
  req.messages = {
      {ChatRole::System, "Be brief.", std::nullopt, std::nullopt},
      {ChatRole::User, "Weather in \"Oslo\"?", std::nullopt, std::nullopt},
      {ChatRole::Assistant, "",
       std::vector<ToolCall>{{"call_1", "weather", Json::parse(R"({"city":"Oslo","days":2})")}},
       std::nullopt},
      {ChatRole::Tool, "{\"temp\":3}", std::nullopt, std::string("call_1")},
      {ChatRole::Assistant, "", std::nullopt, std::nullopt},
      {ChatRole::Assistant, "Checking", std::vector<ToolCall>{}, std::nullopt},
  };
  // A tool without a schema keeps its entry, with "parameters":null and an empty description.
  req.tools = std::vector<ToolDefinition>{
      {"weather", "Forecast", Json::parse(R"({"type":"object","properties":{}})")}, {"noop", "", Json()}};
  req.max_tokens = 512;
  req.temperature = 0.7f;
  EXPECT_EQ(
      openai_request_body(req, false),
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"Weather in \"Oslo\"?"},)"
      R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\",\"days\":2}"}}]},)"
      R"({"role":"tool","content":"{\"temp\":3}","tool_call_id":"call_1"},)"
      R"({"role":"assistant","content":""},)"
      R"({"role":"assistant","content":"Checking","tool_calls":[]}],)"
      R"("tools":[{"type":"function","function":{"name":"weather","description":"Forecast","parameters":{"type":"object","properties":{}}}},)"
      R"({"type":"function","function":{"name":"noop","description":"","parameters":null}}],)"
      R"("max_tokens":512,"temperature":0.7,"stream":false})");
}

TEST(OpenAiRequestBody, LeavesOutWhatIsAbsentAndWritesAnEmptyToolList) {
  CompletionRequest req = hello();
  EXPECT_EQ(openai_request_body(req, true),
            R"({"model":"gpt-test","messages":[{"role":"user","content":"Hello"}],"stream":true})");
  // Set but empty differs from unset: this list is written as "tools":[], while the reset further
  // down removes the member. The whole number 1.0f keeps its decimal point.
  req.tools = std::vector<ToolDefinition>{};
  req.temperature = 1.0f;
  EXPECT_EQ(
      openai_request_body(req, false),
      R"({"model":"gpt-test","messages":[{"role":"user","content":"Hello"}],"tools":[],"temperature":1.0,"stream":false})");
  req.tools.reset();
  // JSON has no form for NaN, so a temperature that is set to it becomes null; the member is not
  // dropped, since the field does hold a value.
  req.temperature = std::nanf("");
  EXPECT_EQ(
      openai_request_body(req, false),
      R"({"model":"gpt-test","messages":[{"role":"user","content":"Hello"}],"temperature":null,"stream":false})");
}

TEST(OpenAiProvider, EndpointDropsEveryTrailingSlash) {
  EXPECT_EQ(OpenAiProvider::endpoint("http://h/v1"), "http://h/v1/chat/completions");
  EXPECT_EQ(OpenAiProvider::endpoint("http://h/v1/"), "http://h/v1/chat/completions");
  EXPECT_EQ(OpenAiProvider::endpoint("http://h/v1///"), "http://h/v1/chat/completions");
  // An empty base is not rejected here and gives a bare path; a request to it fails later, when it
  // is sent.
  EXPECT_EQ(OpenAiProvider::endpoint(""), "/chat/completions");
}

TEST(OpenAiProvider, SendsTheKeyAsABearerTokenToTheEndpoint) {
  FakeModelServer server;
  server.push(ModelReply::json(
      R"({"model":"gpt-test-0613","choices":[{"message":{"role":"assistant","content":"Hi"}}]})"));
  // The doubled slash after /v1 must not reach the server, which is why the target is checked
  // below.
  OpenAiProvider provider(kKey, server.base_url() + "/v1//", std::make_shared<HttpClient>());
  auto answer = run_coro(provider.complete(hello()));
  ASSERT_TRUE(answer) << answer.error().joined();
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].headers["authorization"], "Bearer " + kKey);
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  // Building the expected body with the same function shows that the provider sends it unchanged,
  // with stream set to false; its exact text is pinned by the golden tests above.
  EXPECT_EQ(got[0].body, openai_request_body(hello(), false));
  EXPECT_EQ(provider.provider_name(), "openai");
}

// content tells an absent text (nullopt) from an empty one (""), and the calls are compared whole,
// with id, name and arguments.
struct AnswerCase {
  const char* name;
  std::string body;
  std::optional<std::string> content;
  std::vector<ToolCall> calls;
  uint64_t input_tokens;
  uint64_t output_tokens;
};

class OpenAiAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(OpenAiAnswers, AreReadIntoTheResponse) {
  FakeModelServer server;
  server.push(ModelReply::json(GetParam().body));
  auto provider = provider_for(server);
  auto answer = run_coro(provider.complete(hello()));
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(answer->content, GetParam().content);
  EXPECT_EQ(answer->tool_calls, GetParam().calls);
  // The model comes from the answer, not from the request, which asked for gpt-test; every body in
  // the table therefore has to name m-1.
  EXPECT_EQ(answer->model, "m-1");
  EXPECT_EQ(answer->input_tokens, GetParam().input_tokens);
  EXPECT_EQ(answer->output_tokens, GetParam().output_tokens);
}

// In calls_only the call of type retrieval is dropped without failing the answer. Arguments that
// do not parse are kept as a JSON string, so both the cut-off text and the empty one survive as
// they came instead of becoming null or {}. A missing usage, a null one and a missing completion
// count all read as 0. An empty content stays "", while a null or missing one gives no content.
// Only the first choice counts, so "second" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OpenAiAnswers,
    ::testing::Values(
        AnswerCase{
            "text_with_usage",
            R"({"id":"x","model":"m-1","choices":[{"index":0,"message":{"role":"assistant","content":"Hi there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
            "Hi there",
            {},
            12,
            3},
        AnswerCase{
            "calls_only",
            R"({"model":"m-1","choices":[{"message":{"content":null,"tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
            R"({"id":"c2","type":"retrieval","function":{"name":"dropped","arguments":"{}"}},)"
            R"({"id":"c3","type":"function","function":{"name":"b","arguments":"{\"cut"}},)"
            R"({"id":"c4","type":"function","function":{"name":"c","arguments":""}}]}}]})",
            std::nullopt,
            {{"c1", "a", Json::parse(R"({"x":1})")}, {"c3", "b", Json("{\"cut")}, {"c4", "c", Json("")}},
            0,
            0},
        AnswerCase{
            "first_choice_only_and_null_usage",
            R"({"model":"m-1","choices":[{"message":{"content":""}},{"message":{"content":"second"}}],"usage":null})",
            "",
            {},
            0,
            0},
        AnswerCase{"usage_with_prompt_tokens_only",
                   R"({"model":"m-1","choices":[{"message":{}}],"usage":{"prompt_tokens":7}})",
                   std::nullopt,
                   {},
                   7,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  ModelReply reply;
  std::string message;
};

class OpenAiFailures : public ::testing::TestWithParam<FailureCase> {};

// The table expects message(), the outermost text, but the key is searched for in joined(), so the
// inner causes are covered as well.
TEST_P(OpenAiFailures, NameTheStatusAndCarryTheBody) {
  FakeModelServer server;
  server.push(GetParam().reply);
  auto provider = provider_for(server);
  auto answer = run_coro(provider.complete(hello()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), GetParam().message);
  EXPECT_EQ(answer.error().joined().find(kKey), std::string::npos);
}

// The status cases carry the response body at the end of the message. With status 200 the body
// decides: an error object is unreadable as an answer, and so is a null tool_calls, although a
// null content is accepted. A call without an id is refused because a later tool result could not
// refer to it. An empty choices list does parse and therefore gets a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Answers, OpenAiFailures,
    ::testing::Values(
        FailureCase{"unauthorized", ModelReply::json(R"({"error":"bad key"})", 401),
                    R"(LLM error 401 Unauthorized: {"error":"bad key"})"},
        FailureCase{"rate_limited", ModelReply::text(429, "slow down"),
                    "LLM error 429 Too Many Requests: slow down"},
        FailureCase{"server_error", ModelReply::text(503, "busy"),
                    "LLM error 503 Service Unavailable from provider: busy"},
        FailureCase{"other_status", ModelReply::text(404, "no such model"),
                    "LLM HTTP error 404 Not Found: no such model"},
        FailureCase{"error_object_with_200", ModelReply::json(R"({"error":{"message":"quota"}})"),
                    "failed to deserialize OpenAI chat completion response"},
        FailureCase{"null_tool_calls",
                    ModelReply::json(R"({"model":"m","choices":[{"message":{"tool_calls":null}}]})"),
                    "failed to deserialize OpenAI chat completion response"},
        FailureCase{
            "call_without_id",
            ModelReply::json(
                R"({"model":"m","choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"a","arguments":"{}"}}]}}]})"),
            "failed to deserialize OpenAI chat completion response"},
        FailureCase{"no_choices", ModelReply::json(R"({"model":"m","choices":[]})"),
                    "LLM response contained no choices"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAiProvider, ABodyCutByTheTotalTimeOutCountsAsEmpty) {
  FakeModelServer server;
  // Both replies stop after 4 bytes with the connection still open, so only a time-out can end
  // them. The first then fails as unreadable. The second keeps its status 500, but its detail is
  // empty: the 4 bytes that did arrive are not shown.
  server.push(ModelReply::json(R"({"model":"m","choices":[]})").stall_after_bytes(4));
  server.push(ModelReply::text(500, "half of an error").stall_after_bytes(4));
  // The total limit of 300 ms is far below the two others, so it is the one that fires.
  auto provider = provider_for(server, {2s, 300ms, 2s});
  auto cut = run_coro(provider.complete(hello()));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "failed to deserialize OpenAI chat completion response");
  auto cut_error = run_coro(provider.complete(hello()));
  ASSERT_FALSE(cut_error);
  EXPECT_EQ(cut_error.error().message(), "LLM error 500 Internal Server Error from provider: ");
}

TEST(OpenAiProvider, FailsWithoutSendingWhenAskedToStreamOrWhenUnreachable) {
  FakeModelServer server;
  auto provider = provider_for(server);
  CompletionRequest req = hello();
  req.stream = true;
  auto refused = run_coro(provider.complete(req));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "streaming completions are not yet implemented");
  // An empty request list shows that the refusal happened before anything was sent.
  EXPECT_TRUE(server.requests().empty());

  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The number has to be read before the acceptor
  // closes; once it is closed nothing listens there, so a connection is refused at once and no
  // time-out is needed.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  OpenAiProvider unreachable(kKey, dead, std::make_shared<HttpClient>());
  auto whole = run_coro(unreachable.complete(hello()));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "failed to call OpenAI chat completions at " + dead + "/chat/completions");
  auto streamed = run_coro(unreachable.stream_complete(hello()));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "failed to call OpenAI stream at " + dead + "/chat/completions");

  // Without a base the URL has no scheme or host, so the call fails and the message shows just the
  // path.
  OpenAiProvider empty_base(kKey, std::string(), std::make_shared<HttpClient>());
  auto no_url = run_coro(empty_base.complete(hello()));
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().message(), "failed to call OpenAI chat completions at /chat/completions");

  // A line break inside the key would end the Authorization header early and begin another one.
  // The call has to fail, and its error must not repeat any of the key, so the check looks for a
  // word from its second line.
  OpenAiProvider broken_key("sk-\r\nX-Evil: 1", dead, std::make_shared<HttpClient>());
  auto bad_key = run_coro(broken_key.complete(hello()));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().joined().find("Evil"), std::string::npos);
  // These three providers hold kKey. The one with the broken key is left out because its key is
  // different and has its own check above.
  for (const auto& e : {whole.error(), streamed.error(), no_url.error()}) {
    EXPECT_EQ(e.joined().find(kKey), std::string::npos) << e.joined();
  }
}

// A text answer and a tool call in pieces, CRLF line ends, a comment line and a last line without
// its line feed.
const std::string kStream =
    ": comment\r\n"
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Gr\xC3\xBC\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\x9F dich\"}}]}\r\n\r\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_9\",\"type\":\"function\","
    "\"function\":{\"name\":\"lookup\",\"arguments\":\"\"}}]}}]}\r\n\r\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"q\\\":\"}}]}}]"
    "}\r\n\r\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
    "\"\\\"\xE2\x82\xAC\\\"}\"}}]}}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\r\n\r\n"
    "data: [DONE]";

// The first piece of the call has empty arguments, so it gives a start and no delta. Later pieces
// carry only index 0, which ties them to call_9. The two deltas join to {"q":"€"}, and neither has
// to be valid JSON alone. The finish reason and the [DONE] marker together yield one done, and the
// comment line yields nothing.
const Lines kStreamEvents = {"text:Gr\xC3\xBC",
                             "text:\xC3\x9F dich",
                             "start:call_9:lookup",
                             "delta:call_9:{\"q\":",
                             "delta:call_9:\"\xE2\x82\xAC\"}",
                             "end:call_9",
                             "done"};

// The coroutine takes the request by value, so its frame owns a copy that can be moved into
// stream_complete. The provider is only referred to and has to outlive the run, which it does
// because run_coro returns the finished list.
Lines stream_events(OpenAiProvider& provider, const CompletionRequest& req) {
  return run_coro([](OpenAiProvider& p, CompletionRequest r) -> boost::asio::awaitable<Lines> {
    auto opening = p.stream_complete(std::move(r));
    // An asio awaitable can be moved but not copied, so a named one has to be moved into co_await.
    auto stream = co_await std::move(opening);
    if (!stream) co_return Lines{"failed:" + stream.error().joined()};
    co_return co_await qv::test::drain(**stream);
  }(provider, req));
}

TEST(OpenAiProvider, AStreamGivesTheSameEventsWhereverItsBodyIsCut) {
  FakeModelServer server;
  auto provider = provider_for(server);
  server.push(ModelReply::events(kStream));
  EXPECT_EQ(stream_events(provider, hello()), kStreamEvents);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, openai_request_body(hello(), true));

  // A cut at every byte means that no line, line ending or multi-byte character arrives in one
  // piece, which tests how the reader carries its state over.
  server.push(ModelReply::events(kStream).cut_at(FakeModelServer::every_byte(kStream.size())));
  EXPECT_EQ(stream_events(provider, hello()), kStreamEvents);
  // Single cuts test the opposite pattern, two large pieces with one break. Among the positions
  // are those between CR and LF and those inside the characters ü, ß and €, where a partial
  // character must be held back until its remaining bytes arrive.
  for (size_t cut = 1; cut < kStream.size(); ++cut) {
    server.push(ModelReply::events(kStream).cut_at({cut}, 1ms));
    ASSERT_EQ(stream_events(provider, hello()), kStreamEvents) << "cut at " << cut;
  }
}

// events is the full expected list, so texts received before a break have to be reported as well
// as the ending.
struct StreamFailure {
  const char* name;
  ModelReply reply;
  Lines events;
};

class OpenAiStreamFailures : public ::testing::TestWithParam<StreamFailure> {};

TEST_P(OpenAiStreamFailures, EndWithAnErrorEvent) {
  FakeModelServer server;
  server.push(GetParam().reply);
  // Only the silence limit is short. With 60 s for the whole exchange, the stall case must end
  // through the third value, and its message names those 300 ms.
  auto provider = provider_for(server, {2s, 60s, 300ms});
  Lines events = stream_events(provider, hello());
  EXPECT_EQ(events, GetParam().events);
  // Errors raised in mid-stream arrive as events and not as a failed result, so the key is
  // searched for in each event text.
  for (const auto& e : events) EXPECT_EQ(e.find(kKey), std::string::npos);
}

// Two complete events without a finish reason or end marker. The cases that break off after 50
// bytes deliver the first event whole and stop inside the second, so b must not be reported.
const std::string kTwoTexts = FakeModelServer::sse(
    {R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})"});

// An error object closes the stream, so the text and the [DONE] behind it are not reported.
// Closing and stalling at the same byte give different errors: one from the broken transfer, one
// from the silence limit. When the body ends normally, the finish reason decides: without it the
// answer counts as incomplete, and with it the stream ends in done even though no [DONE] follows.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OpenAiStreamFailures,
    ::testing::Values(
        StreamFailure{"error_object_mid_stream",
                      ModelReply::events(
                          FakeModelServer::sse({R"({"choices":[{"delta":{"content":"a"}}]})",
                                                R"({"error":{"message":"overloaded","type":"server_error"}})",
                                                R"({"choices":[{"delta":{"content":"never"}}]})", "[DONE]"})),
                      {"text:a", "error:the model service reported an error: overloaded"}},
        StreamFailure{"early_close",
                      ModelReply::events(kTwoTexts).close_after_bytes(50),
                      {"text:a", "error:transfer closed with outstanding read data remaining"}},
        StreamFailure{"stall",
                      ModelReply::events(kTwoTexts).stall_after_bytes(50),
                      {"text:a", "error:no data from the server for 300 ms"}},
        StreamFailure{"ends_without_finish",
                      ModelReply::events(kTwoTexts),
                      {"text:a", "text:b", "error:the stream ended before the answer was complete"}},
        StreamFailure{"finish_reason_without_marker",
                      ModelReply::events(FakeModelServer::sse(
                          {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"})),
                      {"text:a", "done"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAiProvider, AStreamRefusedWithAStatusIsAnError) {
  FakeModelServer server;
  server.push(ModelReply::text(429, "try later"));
  auto provider = provider_for(server);
  auto stream = run_coro(provider.stream_complete(hello()));
  // The status is known before any event, so opening the stream fails and there is nothing to
  // drain; the text is the same as for a whole answer.
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "LLM error 429 Too Many Requests: try later");
}

TEST(OpenAiProvider, DroppingTheStreamStopsTheTransfer) {
  FakeModelServer server;
  std::string body = FakeModelServer::sse({R"({"choices":[{"delta":{"content":"first"}}]})"});
  // The size is taken before the other events are added, so the server pauses exactly after the
  // first event. The 2000 further events leave the transfer unfinished at the moment the stream is
  // dropped.
  const size_t first = body.size();
  for (int i = 0; i < 2000; ++i)
    body += FakeModelServer::sse({R"({"choices":[{"delta":{"content":"more"}}]})"});
  server.push(ModelReply::events(body).stall_after_bytes(first));
  auto provider = provider_for(server);
  auto first_event = run_coro([](OpenAiProvider& p) -> boost::asio::awaitable<std::string> {
    auto opening = p.stream_complete(hello());
    auto stream = co_await std::move(opening);
    if (!stream) co_return "failed";
    // Reads a single event and returns. The stream is a local of this coroutine, so it is
    // destroyed when the coroutine ends, and that destruction is the drop under test; the provider
    // lives on outside.
    auto event = co_await (*stream)->next();
    co_return event ? qv::test::describe(*event) : "none";
  }(provider));
  EXPECT_EQ(first_event, "text:first");
  // The server learns of the closed connection only after the client has let go, so the test waits
  // for it here.
  EXPECT_TRUE(server.wait_for_dropped(1));
}

}  // namespace openai_test
}  // namespace qv::llm
