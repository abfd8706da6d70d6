/*
 * Checks the Anthropic adapter without a network, in both directions: the exact JSON text built
 * from a request, the messages URL, the mapping of a complete answer, and the decoding of a
 * streamed one. Body tests compare literal strings, so key order and number spelling are part of
 * what is pinned. Stream tests go through one helper that feeds named events in order to a fresh
 * decoder, signals the end of the body, and hands back what was emitted, which the tests compare
 * as short texts.
 */
#include "llm/anthropic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/tests/event_text.hpp"

namespace qv::llm {
namespace {

using test::event_texts;
using ::testing::ElementsAre;

// The last two members start out empty; a test that needs tool calls or a tool call id sets them
// on the returned message.
ChatMessage msg(ChatRole role, std::string content) {
  return ChatMessage{role, std::move(content), {}, {}};
}

TEST(AnthropicBody, WholeConversationMatchesGoldenBody) {
  CompletionRequest req;
  req.model = "claude-3-7-sonnet";
  req.max_tokens = 100;
  // The body must say 0.2. Widening this float to double and printing that would give
  // 0.20000000298..., so the number has to be written from its float value.
  req.temperature = 0.2f;
  // System messages leave the list wherever they stand: "be kind" follows the user's message, yet
  // both texts end up in "system", joined by a blank line.
  req.messages = {msg(ChatRole::System, "be brief"), msg(ChatRole::User, "hi"),
                  msg(ChatRole::System, "be kind")};
  ChatMessage assistant = msg(ChatRole::Assistant, "let me look");
  // An assistant message with text and calls turns into a block array, text first. The arguments
  // keep their key order (q before n), otherwise the literal comparison would fail.
  assistant.tool_calls = std::vector<ToolCall>{{"tu_1", "search", Json::parse(R"({"q":"x","n":2})")}};
  req.messages.push_back(assistant);
  ChatMessage result = msg(ChatRole::Tool, "found");
  result.tool_call_id = "tu_1";
  req.messages.push_back(result);
  // This tool message has no call id, so its block gets the id "unknown". Two tool messages in a
  // row stay two separate user messages and are not merged.
  req.messages.push_back(msg(ChatRole::Tool, "more"));
  req.tools = std::vector<ToolDefinition>{
      {"search", "Search the web", Json::parse(R"({"type":"object","properties":{}})")}};

  EXPECT_EQ(
      build_anthropic_body(req, false),
      R"({"model":"claude-3-7-sonnet","max_tokens":100,"messages":[)"
      R"({"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"let me look"},)"
      R"({"type":"tool_use","id":"tu_1","name":"search","input":{"q":"x","n":2}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"found"}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"unknown","content":"more"}]}],)"
      R"("system":"be brief\n\nbe kind",)"
      R"("tools":[{"name":"search","description":"Search the web","input_schema":{"type":"object","properties":{}}}],)"
      R"("temperature":0.2,"stream":false})");
}

// Unset fields either take a default (max_tokens 2048) or vanish from the body (system,
// temperature). For tools, unset and empty differ: a list that is set but empty is written as
// "tools":[], an unset one leaves no key.
TEST(AnthropicBody, DefaultsAndEmptyShapes) {
  CompletionRequest req;
  req.model = "m";
  req.tools = std::vector<ToolDefinition>{};
  req.messages = {msg(ChatRole::Assistant, "")};
  // Empty text beside a call produces no text block, just the tool_use. The message before it has
  // neither text nor calls and keeps "content":"" as a plain string.
  ChatMessage only_call = msg(ChatRole::Assistant, "");
  only_call.tool_calls = std::vector<ToolCall>{{"a", "f", Json::object()}};
  req.messages.push_back(only_call);
  EXPECT_EQ(build_anthropic_body(req, true),
            R"({"model":"m","max_tokens":2048,"messages":[{"role":"assistant","content":""},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{}}]}],)"
            R"("tools":[],"stream":true})");

  CompletionRequest empty;
  empty.model = "m";
  EXPECT_EQ(build_anthropic_body(empty, false),
            R"({"model":"m","max_tokens":2048,"messages":[],"stream":false})");
}

// The refusing names match as prefixes, so claude-opus-4-8-x is refused like a bare name would be,
// while claude-opus-4-6 still gets its temperature. Case counts: "Claude-mythos" with a capital is
// not recognised and the value is sent.
TEST(AnthropicBody, TemperatureIsLeftOutForModelsThatRefuseIt) {
  struct Case {
    const char* model;
    bool sent;
  };
  for (const Case& c :
       {Case{"claude-3-5-haiku", true}, Case{"claude-sonnet-5", false},
        Case{"claude-sonnet-5-20260101", false}, Case{"claude-mythos-preview", false},
        Case{"claude-opus-4-7", false}, Case{"claude-opus-4-8-x", false}, Case{"claude-fable-5", false},
        Case{"claude-opus-4-6", true}, Case{"Claude-mythos", true}}) {
    CompletionRequest req;
    req.model = c.model;
    req.temperature = 0.7f;
    const std::string body = build_anthropic_body(req, false);
    // The comma in the searched text rules out a longer spelling such as 0.699999988, which a
    // float widened to double would give. It can be relied on because "stream" follows the
    // temperature.
    EXPECT_EQ(body.find(R"("temperature":0.7,)") != std::string::npos, c.sent) << c.model << ": " << body;
  }
}

// Every trailing slash goes before "/messages" is added, so "v1" and "v1///" give the same
// address. An empty base is accepted and leaves the bare path.
TEST(AnthropicUrl, TrailingSlashesCollapse) {
  EXPECT_EQ(anthropic_messages_url("https://api.example.test/v1"), "https://api.example.test/v1/messages");
  EXPECT_EQ(anthropic_messages_url("https://api.example.test/v1///"), "https://api.example.test/v1/messages");
  EXPECT_EQ(anthropic_messages_url(""), "/messages");
}

// Text blocks are joined without a separator ("Hel" + "lo"). The thinking block is skipped whole,
// so its numeric "text" is no type error, and the unknown usage key is ignored. The model named in
// the answer wins over "asked".
TEST(AnthropicResponse, MapsBlocksModelAndUsage) {
  auto r = parse_anthropic_response(
      R"({"id":"msg_1","content":[{"type":"text","text":"Hel"},{"type":"thinking","thinking":"hm","text":5},)"
      R"({"type":"text","text":"lo"},{"type":"tool_use","id":"tu","name":"f","input":{"a":[1]}}],)"
      R"("model":"claude-x","usage":{"input_tokens":12,"output_tokens":7,"cache_read_input_tokens":3}})",
      "asked");
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, "Hello");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"tu", "f", Json::parse(R"({"a":[1]})")}));
  EXPECT_EQ(r->model, "claude-x");
  EXPECT_EQ(r->input_tokens, 12u);
  EXPECT_EQ(r->output_tokens, 7u);
}

// The block's "type" comes last, so its other keys cannot be judged until the whole block is read.
// A null input is accepted, while a missing one is an error in UnreadableAnswersFail. Without text
// blocks the content is unset, not an empty string.
TEST(AnthropicResponse, ToolOnlyAnswerWithoutModelOrUsage) {
  auto r = parse_anthropic_response(R"({"content":[{"input":null,"name":"f","id":"x","type":"tool_use"}]})",
                                    "asked");
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_FALSE(r->content.has_value());
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "x");
  EXPECT_EQ(r->model, "asked");
  EXPECT_EQ(r->input_tokens, 0u);
  EXPECT_EQ(r->output_tokens, 0u);

  // A missing "content" key is a valid answer with nothing in it; "content":null is refused below.
  auto empty = parse_anthropic_response("{}", "asked");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->content.has_value());
  EXPECT_TRUE(empty->tool_calls.empty());
}

// Known block types must have their fields, repeated keys are refused at the top level and inside
// a block, a token count may not be negative, and nothing may follow the JSON object, even when
// that object is an error report.
TEST(AnthropicResponse, UnreadableAnswersFail) {
  for (const char* body : {
           R"({"content":[{"text":"no type"}]})",
           R"({"content":[{"type":"text"}]})",
           R"({"content":[{"type":"tool_use","id":"x","name":"f"}]})",
           R"({"content":[{"type":"text","text":"a","text":"b"}]})",
           R"({"model":"a","model":"b"})",
           R"({"usage":{"input_tokens":-1}})",
           R"({"content":null})",
           "",
           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}} x)",
       }) {
    auto r = parse_anthropic_response(body, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "failed to deserialize Anthropic messages response") << body;
    // Two entries: the fixed message and one cause beneath it.
    EXPECT_EQ(r.error().chain().size(), 2u);
  }
}

// A new decoder per call keeps open blocks and the finished state from leaking between cases.
// on_end stands for the body ending, so each sequence also shows what the decoder adds, or holds
// back, at that point.
std::vector<StreamEvent> decode(const std::vector<std::pair<std::string, std::string>>& events,
                                bool end = true) {
  AnthropicStreamDecoder d;
  std::vector<StreamEvent> out;
  for (const auto& [name, data] : events) d.on_event(name, data, out);
  if (end) d.on_end(out);
  return out;
}

TEST(AnthropicStream, TextAndToolCallInOrder) {
  auto out = decode({
      {"message_start", R"({"type":"message_start","message":{"id":"m","content":[]}})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"ping", R"({"type": "ping"})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi "}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_9","name":"get","input":{}}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"late"}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"never"}})"},
      {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"},
      {"message_stop", R"({"type":"message_stop"})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"after"}})"},
  });
  // Starting or stopping a text block emits nothing, and an empty text delta is dropped, but an
  // empty argument delta is passed on. Deltas for the closed block 1 and the never opened block 5
  // vanish. After "done", neither the late text nor on_end adds anything.
  EXPECT_THAT(event_texts(out), ElementsAre("text:Hi ", "start:tu_9:get",
                                            "delta:tu_9:", R"(delta:tu_9:{"a":1})", "end:tu_9", "done"));
}

// The first event is handled as a delta although its data claims another type. Unnamed events fall
// back on "type"; those without one, with broken JSON or with blanks are skipped and do not end
// the stream.
TEST(AnthropicStream, EventNameWinsOverTypeAndUnnamedEventsUseTheirType) {
  auto out = decode({
      {"content_block_delta", R"({"type":"something_else","delta":{"type":"text_delta","text":"a"}})"},
      {"", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}})"},
      {"", R"({"delta":{"type":"text_delta","text":"no type"}})"},
      {"", "not json"},
      {"", "  "},
      {"", R"({"type":"message_stop"})"},
  });
  EXPECT_THAT(event_texts(out), ElementsAre("text:a", "text:b", "done"));
}

// 4294967297 is 2^32 + 1, and its low 32 bits are 1, so the delta for index 1 reaches call "x". In
// the second start, the numeric id and the missing name both become empty strings. Block 1 is
// never stopped, and message_stop adds no end for it.
TEST(AnthropicStream, BlockIndexOutside32BitsWraps) {
  auto out = decode({
      {"content_block_start",
       R"({"type":"content_block_start","index":4294967297,"content_block":{"type":"tool_use","id":"x","name":"f"}})"},
      {"content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})"},
      {"content_block_start", R"({"index":-3,"content_block":{"type":"tool_use","id":7}})"},
      {"content_block_stop", R"({"index":1.0})"},
      {"message_stop", "{}"},
  });
  // -3 and 1.0 are no valid indexes: both count as block 0, which replaces nothing of block 1.
  EXPECT_THAT(event_texts(out), ElementsAre("start:x:f", "delta:x:{}", "start::", "end:", "done"));
}

// An error is final: the message_stop after it yields no "done", and on_end adds no second error.
// Text emitted earlier stays in the output.
TEST(AnthropicStream, ErrorObjectsEndTheStream) {
  EXPECT_THAT(
      event_texts(
          decode({{"content_block_delta", R"({"delta":{"type":"text_delta","text":"par"}})"},
                  {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
                  {"message_stop", "{}"}})),
      ElementsAre("text:par", "error:Overloaded"));
  // With no message in the error object, or no error object at all, a fixed text stands in.
  EXPECT_THAT(event_texts(decode({{"error", R"({"error":{"code":5}})"}})),
              ElementsAre("error:unknown error"));
  EXPECT_THAT(event_texts(decode({{"", R"({"type":"error"})"}})), ElementsAre("error:unknown error"));
  // An error object under another event name still ends the answer.
  EXPECT_THAT(event_texts(decode({{"message_delta", R"({"type":"error","error":{"message":"boom"}})"}})),
              ElementsAre("error:boom"));
}

// Without message_stop the answer counts as cut off. The partial text has already gone out, so the
// error follows it as a further event; a body with no events fails in the same way.
TEST(AnthropicStream, BodyEndingBeforeMessageStopIsAnError) {
  EXPECT_THAT(
      event_texts(decode({{"content_block_delta", R"({"delta":{"type":"text_delta","text":"half"}})"}})),
      ElementsAre("text:half", "error:Anthropic stream ended before the answer was complete"));
  EXPECT_THAT(event_texts(decode({})),
              ElementsAre("error:Anthropic stream ended before the answer was complete"));
}

}  // namespace
}  // namespace qv::llm
