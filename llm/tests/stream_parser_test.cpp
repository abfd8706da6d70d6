/*
 * Feeds chat-completion chunks to a `StreamParser` and compares the events it gives, written as
 * short text lines. Each table case starts a new parser and feeds it several payloads in turn,
 * because the parser remembers open tool calls from one payload to the next. The last test looks
 * at `saw_end`, which tells whether the stream reached a proper end.
 */
#include "llm/stream_parser.hpp"

#include <gtest/gtest.h>

#include "testing/stream_events.hpp"

namespace qv::llm {
namespace {

using qv::test::describe;
using Lines = std::vector<std::string>;

// Feeds the payloads in order and gives every event, in order.
Lines run(StreamParser& parser, const Lines& payloads) {
  // One payload may give no event or several. They are joined into one list, so a case checks the
  // order of events but not which payload gave them.
  Lines out;
  for (const auto& p : payloads) {
    for (auto& e : describe(parser.feed_line(p))) out.push_back(e);
  }
  return out;
}

// The events are written as `text:`, `start:id:name`, `delta:id:arguments`, `end:id`, `done` and
// `error:`. The name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct Case {
  const char* name;
  Lines payloads;
  Lines events;
};

class StreamParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(StreamParserCases, GivesTheEventsInOrder) {
  StreamParser parser;
  EXPECT_EQ(run(parser, GetParam().payloads), GetParam().events);
}

// Opens call A at index 0. Its empty arguments give no delta, so the only event is `start:A:N`.
const std::string kStart =
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"A","type":"function","function":{"name":"N","arguments":""}}]}}]})";
// Later pieces carry the index without an id, so the parser must remember that index 0 belongs to
// call A.
const std::string kPiece1 =
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]}}]})";
// Together with the piece before, this makes `{"q":1}`. Neither half is valid JSON alone, so
// arguments have to pass through as plain text.
const std::string kPiece2 =
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})";

// What ends a call and what ends the answer differ. Both `tool_calls` and `stop` end the open
// calls, but only `stop` adds `done`. The `[DONE]` marker gives `done` when no call is open, and
// otherwise just ends the call. Hence a text answer with `stop` and then the marker reports `done`
// twice. Calls ended together come in index order here: A at 0, then B at 1. The refused indexes
// -1 and 4294967296 lie just outside the range of an unsigned 32-bit number.
INSTANTIATE_TEST_SUITE_P(
    Chunks, StreamParserCases,
    ::testing::Values(
        Case{"done_alone", {"[DONE]"}, {"done"}}, Case{"done_with_blanks", {"  [DONE] \r"}, {"done"}},
        Case{"done_lower_case_is_nothing", {"[done]"}, {}}, Case{"blank_payloads", {"", "   "}, {}},
        Case{"text_then_stop_then_done",
             {R"({"choices":[{"delta":{"content":"Hel"}}]})",
              R"({"choices":[{"delta":{"content":"lo"},"finish_reason":null}]})",
              R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"},
             {"text:Hel", "text:lo", "done", "done"}},
        Case{"empty_and_null_content",
             {R"({"choices":[{"delta":{"content":""}}]})", R"({"choices":[{"delta":{"content":null}}]})"},
             {}},
        Case{"tool_call_in_pieces",
             {kStart, kPiece1, kPiece2, R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
              "[DONE]"},
             {"start:A:N", "delta:A:{\"q\":", "delta:A:1}", "end:A", "done"}},
        Case{
            "text_before_call_in_one_chunk",
            {R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":0,"id":"A","function":{"name":"N","arguments":"{}"}}]}}]})"},
            {"text:x", "start:A:N", "delta:A:{}"}},
        Case{
            "two_calls_told_apart_by_index",
            {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"A","function":{"name":"a"}},{"index":1,"id":"B","function":{"name":"b"}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"[]"}}]}}]})",
             R"({"choices":[{"finish_reason":"tool_calls"}]})"},
            {"start:A:a", "start:B:b", "delta:B:{}", "delta:A:[]", "end:A", "end:B"}},
        Case{"done_while_open_ends_the_call_only", {kStart, "[DONE]"}, {"start:A:N", "end:A"}},
        Case{"stop_while_open",
             {kStart, R"({"choices":[{"finish_reason":"stop"}]})"},
             {"start:A:N", "end:A", "done"}},
        Case{"other_finish_reason_leaves_calls_open",
             {kStart, R"({"choices":[{"finish_reason":"content_filter"}]})", kPiece1},
             {"start:A:N", "delta:A:{\"q\":"}},
        Case{"piece_for_unknown_index_ignored", {kPiece1}, {}},
        Case{
            "id_without_name_ignored",
            {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"A","function":{"arguments":"{}"}}]}}]})"},
            {}},
        // A repeated first piece, even one naming another id, continues the call under its own id.
        Case{"first_piece_again", {kStart, kStart}, {"start:A:N", "delta:A:"}},
        Case{
            "other_id_for_open_index",
            {kStart,
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"Z","function":{"name":"N","arguments":"{}"}}]}}]})"},
            {"start:A:N", "delta:A:{}"}},
        Case{"index_freed_by_finish_starts_again",
             {kStart, R"({"choices":[{"finish_reason":"tool_calls"}]})", kStart},
             {"start:A:N", "end:A", "start:A:N"}},
        Case{"empty_choices", {R"({"choices":[]})"}, {}},
        Case{
            "unreadable_payloads",
            {"{", R"({"choices":{}})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"A","function":{"name":"N"}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":4294967296,"id":"A","function":{"name":"N"}}]}}]})",
             R"({"choices":[]} trailing)", R"({"choices":[{"delta":{"content":5}}]})"},
            {}},
        Case{"error_object",
             {R"({"error":{"message":"Rate limit reached","type":"requests"}})"},
             {"error:the model service reported an error: Rate limit reached"}},
        Case{"error_text",
             {R"({"error":"overloaded"})"},
             {"error:the model service reported an error: overloaded"}}),
    [](const auto& info) { return std::string(info.param.name); });

// `content_filter` does not count as an end although it is a finish reason, while `length` does,
// even with no text in its chunk.
TEST(StreamParser, SawEndOnlyForAFinishReasonThatEndsOrTheMarker) {
  StreamParser parser;
  parser.feed_line(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"content_filter"}]})");
  EXPECT_FALSE(parser.saw_end());
  parser.feed_line(R"({"choices":[{"finish_reason":"length"}]})");
  EXPECT_TRUE(parser.saw_end());
  // The marker needs a new parser, since the first one has already seen an end.
  StreamParser other;
  other.feed_line("[DONE]");
  EXPECT_TRUE(other.saw_end());
}

}  // namespace
}  // namespace qv::llm
