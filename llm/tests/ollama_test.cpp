/*
 * Tests the Ollama adapter at two levels: the pure builders for body, context size and endpoint,
 * and the provider itself talking over HTTP to a FakeModelServer. Replies are queued on the server
 * before the call that consumes them, and they are served in that order. run_coro drives each
 * coroutine to its result, so the tests read as plain sequential code. Streams are flattened by
 * stream_events into lists of short texts, which lets one comparison cover content, order and
 * ending.
 */
#include "llm/ollama.hpp"

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "llm/ollama_wire.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/stream_events.hpp"

namespace qv::llm {
namespace {

using namespace std::chrono_literals;
using qv::test::FakeModelServer;
using qv::test::ModelReply;
using qv::test::run_coro;
using Lines = std::vector<std::string>;

CompletionRequest hello() {
  CompletionRequest req;
  req.model = "llama3";
  req.messages = {ChatMessage{ChatRole::User, "Hello", std::nullopt, std::nullopt}};
  return req;
}

// The base URL ends in /v1/ on purpose for these tests: the requests still have to arrive at
// /api/chat, so each exchange also exercises the endpoint clean-up.
OllamaProvider provider_for(const FakeModelServer& server,
                            AdapterTimeouts timeouts = OllamaProvider::default_timeouts()) {
  return OllamaProvider(server.base_url() + "/v1/", std::make_shared<HttpClient>(), timeouts);
}

ChatMessage message(ChatRole role, std::string content) {
  return {role, std::move(content), std::nullopt, std::nullopt};
}

TEST(OllamaRequestBody, MatchesTheGoldenBodyByteForByte) {
  CompletionRequest req;
  req.model = "qwen2.5:7b";
  req.messages = {
      message(ChatRole::System, "Be brief."),
      message(ChatRole::User, "Hi"),
      {ChatRole::Assistant, "", std::vector<ToolCall>{{"c1", "shell", Json::object()}}, std::nullopt},
      {ChatRole::Tool, "done", std::nullopt, std::string("c1")}};
  req.tools = std::vector<ToolDefinition>{{"shell", "Run", Json::object()}};
  req.temperature = 0.2f;
  req.max_tokens = 100;
  // The tool result is sent as a user message, and neither the assistant's call nor the tool
  // definitions appear in the body. Options that are unset are left out, as the second body shows,
  // but num_ctx is written in both.
  EXPECT_EQ(
      ollama_request_body(req, false),
      R"({"model":"qwen2.5:7b","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"},)"
      R"({"role":"assistant","content":""},{"role":"user","content":"done"}],"stream":false,"think":false,)"
      R"("options":{"temperature":0.2,"num_predict":100,"num_ctx":4096}})");
  EXPECT_EQ(
      ollama_request_body(hello(), true),
      R"({"model":"llama3","messages":[{"role":"user","content":"Hello"}],"stream":true,"think":false,"options":{"num_ctx":4096}})");
}

TEST(OllamaRequestBody, ContextSizeFollowsTheConversationAndTheAnswerRoom) {
  CompletionRequest req = hello();
  req.messages = {message(ChatRole::User, std::string(30000, 'x'))};
  req.max_tokens = 1000;
  // This size lies between the bounds the other cases reach: the short hello request gives the
  // lower one, 4096, and ten times as much text gives the upper one, 32768.
  EXPECT_EQ(ollama_context_size(req), 11512u);
  req.messages = {message(ChatRole::User, std::string(300000, 'x'))};
  EXPECT_EQ(ollama_context_size(req), 32768u);
  EXPECT_EQ(ollama_context_size(hello()), 4096u);
  req.messages = {message(ChatRole::User, std::string(9000, 'x'))};
  // This is the largest 32-bit unsigned value, so adding even 1 to it in 32 bits would wrap round
  // to 0 and yield a tiny context. The result must be the upper bound instead.
  req.max_tokens = 4294967295u;
  EXPECT_EQ(ollama_context_size(req), 32768u);
}

TEST(OllamaProvider, EndpointDropsTrailingSlashesAndVersionPaths) {
  EXPECT_EQ(OllamaProvider::endpoint("http://h:11434"), "http://h:11434/api/chat");
  EXPECT_EQ(OllamaProvider::endpoint("http://h:11434/v1"), "http://h:11434/api/chat");
  EXPECT_EQ(OllamaProvider::endpoint("http://h:11434/v1/"), "http://h:11434/api/chat");
  // Version paths and slashes are stripped repeatedly, not just once, until the bare host remains.
  EXPECT_EQ(OllamaProvider::endpoint("http://h:11434/v1/v1//"), "http://h:11434/api/chat");
}

TEST(OllamaProvider, ReadsTheWholeAnswer) {
  FakeModelServer server;
  server.push(ModelReply::json(
      R"({"model":"llama3:8b","message":{"role":"assistant","content":"Hi!","tool_calls":[]},"done":true,"prompt_eval_count":26,"eval_count":4})"));
  // A null message and missing counts still make a valid answer: the content is absent and the
  // token counts are 0.
  server.push(ModelReply::json(R"({"model":"llama3:8b","message":null})"));
  auto provider = provider_for(server);
  auto answer = run_coro(provider.complete(hello()));
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(answer->content, "Hi!");
  EXPECT_TRUE(answer->tool_calls.empty());
  EXPECT_EQ(answer->model, "llama3:8b");
  EXPECT_EQ(answer->input_tokens, 26u);
  EXPECT_EQ(answer->output_tokens, 4u);
  auto bare = run_coro(provider.complete(hello()));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->content);
  EXPECT_EQ(bare->input_tokens, 0u);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/api/chat");
  EXPECT_EQ(got[0].body, ollama_request_body(hello(), false));
  EXPECT_EQ(provider.provider_name(), "ollama");
}

TEST(OllamaProvider, Failures) {
  FakeModelServer server;
  server.push(ModelReply::json(R"({"error":"boom"})", 500));
  // This body is valid JSON but has no model member, which is enough to make the answer
  // unreadable.
  server.push(ModelReply::json(R"({"message":{"content":"no model"}})"));
  auto provider = provider_for(server);
  auto status = run_coro(provider.complete(hello()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), R"(Ollama HTTP error 500 Internal Server Error: {"error":"boom"})");
  auto unreadable = run_coro(provider.complete(hello()));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed to deserialize Ollama chat response");

  CompletionRequest req = hello();
  // complete turns a streaming request down before sending it, so the server's request count below
  // stays at 2.
  req.stream = true;
  auto refused = run_coro(provider.complete(req));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "streaming completions are not yet implemented for OllamaProvider");
  EXPECT_EQ(server.requests().size(), 2u);

  // The base is not checked when the provider is built. The failure shows up at the call, and its
  // message names the full endpoint; whole answers and streams differ in wording.
  OllamaProvider nowhere(std::string("not a url"), std::make_shared<HttpClient>());
  auto sent = run_coro(nowhere.complete(hello()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "failed to call Ollama chat at not a url/api/chat");
  auto streamed = run_coro(nowhere.stream_complete(hello()));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "failed to call Ollama stream at not a url/api/chat");
}

// A stream that cannot be opened becomes a single "failed:" line, so a table can expect either
// outcome in the same form. The provider is a parameter, not a capture, because a coroutine frame
// keeps its parameters but reaches captures through the lambda object.
Lines stream_events(OllamaProvider& provider) {
  return run_coro([](OllamaProvider& p) -> boost::asio::awaitable<Lines> {
    // The temporary request dies at the end of this statement, before the await below, so the
    // awaitable must not hold a reference to it.
    auto opening = p.stream_complete(hello());
    auto stream = co_await std::move(opening);
    if (!stream) co_return Lines{"failed:" + stream.error().joined()};
    co_return co_await qv::test::drain(**stream);
  }(provider));
}

// Mixes what the line reader has to cope with: a blank line, a line that is not JSON, an empty
// content, a CRLF ending and a two-byte character that a cut can split. The line with done set
// still delivers its text before the done event, and the line after it is ignored.
const std::string kStream =
    "{\"model\":\"llama3\",\"message\":{\"role\":\"assistant\",\"content\":\"K\xC3\xB8\"},\"done\":false}\n"
    "\n"
    "not json\n"
    "{\"model\":\"llama3\",\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":false}\r\n"
    "{\"model\":\"llama3\",\"message\":{\"role\":\"assistant\",\"content\":\"benhavn\"},\"done\":true,\"eval_"
    "count\":2}\n"
    "{\"model\":\"llama3\",\"message\":{\"content\":\"after done\"},\"done\":false}\n";

TEST(OllamaProvider, AStreamGivesTheSameEventsWhereverItsBodyIsCut) {
  FakeModelServer server;
  auto provider = provider_for(server);
  const Lines expected = {"text:K\xC3\xB8", "text:benhavn", "done"};
  server.push(ModelReply::lines(kStream));
  EXPECT_EQ(stream_events(provider), expected);
  EXPECT_EQ(server.requests()[0].body, ollama_request_body(hello(), true));
  // The cut runs from 1 to size - 1, so neither piece is empty. ASSERT stops at the first bad
  // position instead of repeating the failure for the remaining ones.
  for (size_t cut = 1; cut < kStream.size(); ++cut) {
    server.push(ModelReply::lines(kStream).cut_at({cut}, 1ms));
    ASSERT_EQ(stream_events(provider), expected) << "cut at " << cut;
  }
}

struct StreamCase {
  const char* name;
  ModelReply reply;
  Lines events;
};

class OllamaStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(OllamaStreams, EndAsTheBodySays) {
  FakeModelServer server;
  server.push(GetParam().reply);
  // The third value limits the silence between pieces of data; at 300 ms the stall case ends
  // quickly and yields the text it expects.
  auto provider = provider_for(server, {2s, 180s, 300ms});
  EXPECT_EQ(stream_events(provider), GetParam().events);
}

// Each JSON line is 40 characters long, 41 with its line feed, so a cut after 45 bytes delivers
// the first line and 4 bytes of the second.
const std::string kTwoLines = FakeModelServer::ndjson(
    {R"({"message":{"content":"a"},"done":false})", R"({"message":{"content":"b"},"done":false})"});

// In ends_without_done the last line does say done, but it has no line feed, so it is never read
// and neither c nor done appears. An error line closes the stream, which hides the text after it.
// early_close and stall break at the same byte and differ only in whether the connection is closed
// or held open. A refusal by status comes before any stream exists, hence the failed prefix.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OllamaStreams,
    ::testing::Values(
        StreamCase{"error_line",
                   ModelReply::lines(FakeModelServer::ndjson({R"({"message":{"content":"a"},"done":false})",
                                                              R"({"error":"model crashed"})",
                                                              R"({"message":{"content":"b"},"done":true})"})),
                   {"text:a", "error:the model server reported an error: model crashed"}},
        StreamCase{"ends_without_done",
                   ModelReply::lines(kTwoLines + R"({"message":{"content":"c"},"done":true})"),
                   {"text:a", "text:b", "error:the stream ended before the answer was complete"}},
        StreamCase{"early_close",
                   ModelReply::lines(kTwoLines).close_after_bytes(45),
                   {"text:a", "error:transfer closed with outstanding read data remaining"}},
        StreamCase{"stall",
                   ModelReply::lines(kTwoLines).stall_after_bytes(45),
                   {"text:a", "error:no data from the server for 300 ms"}},
        StreamCase{"refused",
                   ModelReply::text(404, "model not found"),
                   {"failed:Ollama HTTP error 404 Not Found: model not found"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::llm
