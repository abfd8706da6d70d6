/*
 * Checks the text-level side of the Gemini adapter without a server: structs and strings go in,
 * and exact strings, parsed answers or event texts come out. The body tests compare whole JSON
 * strings, so member order, spacing and number format are part of what they pin. Whole answers go
 * through parse_gemini_response, while streams go through decode, which feeds a
 * GeminiStreamDecoder one payload at a time and turns its events into short texts. The two paths
 * differ on candidates: the parser reads the first, the decoder also reports later ones.
 */
#include "llm/gemini.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "llm/tests/event_text.hpp"

namespace qv::llm {
namespace {

using test::event_texts;
using ::testing::ElementsAre;

// The two empty initialisers leave tool_calls and tool_call_id unset; a test that needs one sets
// it afterwards.
ChatMessage msg(ChatRole role, std::string content) {
  return ChatMessage{role, std::move(content), {}, {}};
}

ChatMessage tool_result(std::string content, std::optional<std::string> id) {
  ChatMessage m = msg(ChatRole::Tool, std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

TEST(GeminiBody, WholeConversationMatchesGoldenBody) {
  CompletionRequest req;
  req.model = "gemini-2.5-flash";
  req.max_tokens = 256;
  req.temperature = 0.7f;
  // Both system texts must leave contents and meet in systemInstruction in their original order,
  // although a user turn stands between them.
  req.messages = {msg(ChatRole::System, "a"), msg(ChatRole::User, "hi"), msg(ChatRole::System, "b")};
  ChatMessage assistant = msg(ChatRole::Assistant, "checking");
  // A null argument value is written as "args":null, neither left out nor turned into {}.
  assistant.tool_calls = std::vector<ToolCall>{{"call_1", "get_weather", Json::parse(R"({"city":"Oslo"})")},
                                               {"call_2", "get_time", Json()}};
  req.messages.push_back(assistant);
  // A result that is valid JSON is embedded as JSON, so the padding spaces vanish; the id call_1
  // is traced back to its call to get the name get_weather.
  req.messages.push_back(tool_result(R"( {"temp": 3} )", "call_1"));
  // Text that does not parse as JSON is wrapped, so done becomes {"result":"done"}.
  req.messages.push_back(tool_result("done", "call_2"));
  // An id that matches no call serves as the name itself, and 42 is valid JSON, so it goes in
  // without the wrapper.
  req.messages.push_back(tool_result("42", "call_unknown"));
  // Without an id the name falls back to "function"; an empty string is not valid JSON and is
  // therefore wrapped.
  req.messages.push_back(tool_result("", std::nullopt));
  // An assistant turn with neither text nor calls leaves no entry in contents.
  req.messages.push_back(msg(ChatRole::Assistant, ""));
  req.tools = std::vector<ToolDefinition>{{"get_weather", "Weather", Json::parse(R"({"type":"object"})")},
                                          {"get_time", "", Json()}};

  // The model name is absent from the body because gemini_url puts it in the path. The float 0.7f
  // must print as 0.7, not as the digits of its widened double.
  EXPECT_EQ(
      build_gemini_body(req),
      R"({"contents":[)"
      R"({"role":"user","parts":[{"text":"hi"}]},)"
      R"({"role":"model","parts":[{"text":"checking"},{"functionCall":{"name":"get_weather","args":{"city":"Oslo"}}},)"
      R"({"functionCall":{"name":"get_time","args":null}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"get_weather","response":{"temp":3}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"get_time","response":{"result":"done"}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"call_unknown","response":42}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"function","response":{"result":""}}}]}],)"
      R"("systemInstruction":{"parts":[{"text":"a"},{"text":"b"}]},)"
      R"("tools":[{"functionDeclarations":[{"name":"get_weather","description":"Weather","parameters":{"type":"object"}},)"
      R"({"name":"get_time","description":"","parameters":null}]}],)"
      R"("generationConfig":{"temperature":0.7,"maxOutputTokens":256}})");
}

TEST(GeminiBody, OptionalSectionsFollowTheRequest) {
  CompletionRequest req;
  req.model = "m";
  // contents is written even without messages, while the other sections vanish with their unset
  // fields.
  EXPECT_EQ(build_gemini_body(req), R"({"contents":[]})");

  // A list that is set but empty still produces a tools section, unlike the reset one further
  // down. The empty user text keeps its part too, whereas an empty assistant text yields none.
  req.tools = std::vector<ToolDefinition>{};
  req.temperature = 0.1f;
  req.messages = {msg(ChatRole::User, "")};
  EXPECT_EQ(build_gemini_body(req),
            R"({"contents":[{"role":"user","parts":[{"text":""}]}],"tools":[{"functionDeclarations":[]}],)"
            R"("generationConfig":{"temperature":0.1}})");

  req.tools.reset();
  req.temperature.reset();
  req.max_tokens = 5;
  ChatMessage only_call = msg(ChatRole::Assistant, "");
  only_call.tool_calls = std::vector<ToolCall>{{"c", "f", Json::object()}};
  req.messages = {only_call};
  EXPECT_EQ(build_gemini_body(req),
            R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]}],)"
            R"("generationConfig":{"maxOutputTokens":5}})");
}

TEST(GeminiBody, AFunctionResponseAnswersOnlyAnEarlierCall) {
  // The result comes before the call that carries its id: there is nothing to name it after yet.
  CompletionRequest req;
  // Names are resolved in message order, so here the id itself becomes the name; the second
  // result, after the call, gets f.
  req.messages.push_back(tool_result("1", "call_a"));
  ChatMessage assistant = msg(ChatRole::Assistant, "");
  assistant.tool_calls = std::vector<ToolCall>{{"call_a", "f", Json::object()}};
  req.messages.push_back(assistant);
  req.messages.push_back(tool_result("2", "call_a"));
  const std::string body = build_gemini_body(req);
  EXPECT_NE(body.find(R"({"functionResponse":{"name":"call_a","response":1}})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"functionResponse":{"name":"f","response":2}})"), std::string::npos) << body;
}

TEST(GeminiUrl, KeyStaysOutAndModelIsOneEscapedSegment) {
  EXPECT_EQ(gemini_url("https://gl.example.test/v1beta//", "gemini-2.5-flash", false),
            "https://gl.example.test/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(gemini_url("https://gl.example.test/v1beta", "gemini-2.5-flash", true),
            "https://gl.example.test/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  // Slash, colon, question mark and hash are percent-encoded while the dots stay, so the model
  // cannot climb to a parent path, open a query or start a fragment.
  EXPECT_EQ(gemini_url("http://h/v1beta", "../x:y?key=k#z", false),
            "http://h/v1beta/models/..%2Fx%3Ay%3Fkey%3Dk%23z:generateContent");
  EXPECT_EQ(gemini_url("", "m", false), "/models/m:generateContent");
}

TEST(GeminiRedaction, EveryKeyParameterLosesItsValue) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A value runs up to an ampersand, a space or a double quote, and what follows is kept.
  // api_key=zz is caught as well, since its name ends in key. An empty value stays as it is.
  for (const Case& c : {
           Case{"https://h/m:generateContent?key=AIzaSecret", "https://h/m:generateContent?key=redacted"},
           Case{"GET /x?alt=sse&key=abc&y=1 failed", "GET /x?alt=sse&key=redacted&y=1 failed"},
           Case{R"({"url":"?key=abc","api_key=zz"})", R"({"url":"?key=redacted","api_key=redacted"})"},
           Case{"key= empty stays", "key= empty stays"},
           Case{"no keys here", "no keys here"},
           Case{"key=a key=b", "key=redacted key=redacted"},
       }) {
    EXPECT_EQ(redact_key_parameters(c.in), c.out) << c.in;
  }
}

TEST(GeminiResponse, FirstCandidateGivesTextCallsModelAndUsage) {
  auto r = parse_gemini_response(
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"},{"text":"lo"},)"
      R"({"functionCall":{"name":"f","args":{"b":1,"a":2}}},{"functionCall":{"name":"g"}}]},"finishReason":"STOP"},)"
      R"({"content":{"parts":[{"text":"ignored"}]}}],)"
      R"("usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":4,"totalTokenCount":13},"modelVersion":"gemini-x-001"})",
      "asked");
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, "Hello");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // The calls in this body carry no ids, so the parser makes them: 5 characters of call_ plus a
  // 36-character UUID give 41.
  for (const auto& call : r->tool_calls) {
    EXPECT_EQ(call.id.size(), 41u);
    EXPECT_TRUE(call.id.starts_with("call_") && is_uuid(call.id.substr(5))) << call.id;
  }
  EXPECT_NE(r->tool_calls[0].id, r->tool_calls[1].id);
  EXPECT_EQ(r->tool_calls[0].name, "f");
  // Argument members keep their order of arrival, b before a, instead of being sorted.
  EXPECT_EQ(json::to_text(r->tool_calls[0].arguments), R"({"b":1,"a":2})");
  EXPECT_TRUE(r->tool_calls[1].arguments.is_null());
  EXPECT_EQ(r->model, "gemini-x-001");
  EXPECT_EQ(r->input_tokens, 9u);
  EXPECT_EQ(r->output_tokens, 4u);
}

TEST(GeminiResponse, MissingPiecesTakeTheirDefaults) {
  // A null modelVersion counts as missing, so the model that was asked for is reported.
  auto r =
      parse_gemini_response(R"({"candidates":[{"finishReason":"SAFETY"}],"modelVersion":null})", "asked");
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_FALSE(r->content.has_value());
  EXPECT_TRUE(r->tool_calls.empty());
  EXPECT_EQ(r->model, "asked");
  EXPECT_EQ(r->input_tokens, 0u);
  EXPECT_EQ(r->output_tokens, 0u);

  // Empty text is reported as no content at all, not as an empty string.
  auto empty_text = parse_gemini_response(R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", "m");
  ASSERT_TRUE(empty_text);
  EXPECT_FALSE(empty_text->content.has_value());
}

TEST(GeminiResponse, FailuresNameTheirCause) {
  auto none = parse_gemini_response(R"({"candidates":[],"error":{"message":"quota"}})", "m");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Gemini response contained no candidates");

  // The last body separates two failures: one empty candidates list is readable and gets the
  // message above, but a repeated member makes the whole body unreadable.
  for (const char* body : {
           "",
           "[1]",
           R"({"candidates":null})",
           R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})",
           R"({"usageMetadata":{"promptTokenCount":null}})",
           R"({"candidates":[],"candidates":[]})",
       }) {
    auto r = parse_gemini_response(body, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "failed to deserialize Gemini generateContent response") << body;
  }
  // message() gives the outer text alone; the type that failed to parse appears only further down
  // the chain, which joined() includes.
  auto wrong_type = parse_gemini_response("[]", "m");
  EXPECT_NE(wrong_type.error().joined().find("struct GeminiResponse"), std::string::npos)
      << wrong_type.error().joined();
}

// Tool-call ids are random: they are replaced by "#1", "#2", … in order of appearance.
std::vector<std::string> with_stable_ids(std::vector<std::string> texts) {
  std::map<std::string, std::string> ids;
  for (auto& t : texts) {
    const size_t at = t.find("call_");
    if (at == std::string::npos) continue;
    const std::string id = t.substr(at, 41);
    // The label is built before the insertion, so the first id gets #1. For an id already seen,
    // emplace changes nothing and returns the old entry, which keeps start, delta and end of one
    // call under one label.
    auto [it, fresh] = ids.emplace(id, "#" + std::to_string(ids.size() + 1));
    t.replace(at, 41, it->second);
  }
  return texts;
}

// Each call uses a fresh decoder, and on_end stands for the end of the response body.
std::vector<std::string> decode(const std::vector<std::string>& data, bool end = true) {
  GeminiStreamDecoder d;
  std::vector<StreamEvent> out;
  for (const auto& d_ : data) d.on_data(d_, out);
  if (end) d.on_end(out);
  return with_stable_ids(event_texts(out));
}

TEST(GeminiStream, PartsOfEveryCandidateInOrder) {
  // A part with both text and a call gives the text first. A call without args has no delta, while
  // {} gives one. The unreadable payload, the nameless call and the empty text are skipped without
  // ending the stream, and on_end adds nothing after done.
  EXPECT_THAT(
      decode({
          R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":"lo","functionCall":{"name":"f","args":{"z":1,"a":[]}}}]}},)"
          R"({"content":{"parts":[{"functionCall":{"name":"g"}},{"functionCall":{"name":"h","args":{}}}]}}]})",
          "not json",
          R"({"candidates":[{"content":{"parts":[{"functionCall":{}}]}}]})",
          R"({"candidates":[{"content":{"parts":[{"text":""}]},"finishReason":"STOP"}],"usageMetadata":{}})",
      }),
      ElementsAre("text:Hel", "text:lo", "start:#1:f", R"(delta:#1:{"z":1,"a":[]})", "end:#1", "start:#2:g",
                  "end:#2", "start:#3:h", "delta:#3:{}", "end:#3", "done"));
}

TEST(GeminiStream, ErrorObjectEndsTheStreamWithoutItsKey) {
  // The error is final: the later text and its finish reason are ignored, and on_end adds no
  // second error.
  EXPECT_THAT(
      decode(
          {R"({"candidates":[{"content":{"parts":[{"text":"par"}]}}]})",
           R"({"error":{"code":503,"message":"overloaded, see https://h/x?key=AIzaSecret","status":"UNAVAILABLE"}})",
           R"({"candidates":[{"content":{"parts":[{"text":"more"}]},"finishReason":"STOP"}]})"}),
      ElementsAre("text:par", "error:overloaded, see https://h/x?key=redacted"));
  // Without a message member, the error object itself becomes the text.
  EXPECT_THAT(decode({R"({"error":{"code":500}})"}), ElementsAre(R"(error:{"code":500})"));
  EXPECT_THAT(decode({R"({"promptFeedback":{"blockReason":"SAFETY"}})"}),
              ElementsAre("error:Gemini blocked the prompt: SAFETY"));
}

TEST(GeminiStream, BodyEndingBeforeAFinishReasonIsAnError) {
  EXPECT_THAT(decode({R"({"candidates":[{"content":{"parts":[{"text":"half"}]}}]})"}),
              ElementsAre("text:half", "error:Gemini stream ended before the answer was complete"));
  EXPECT_THAT(decode({}), ElementsAre("error:Gemini stream ended before the answer was complete"));
}

}  // namespace
}  // namespace qv::llm
