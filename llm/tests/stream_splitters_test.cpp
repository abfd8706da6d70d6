/*
 * Checks that `SseSplitter` and `LineSplitter` give the same output wherever the incoming bytes
 * are cut, even inside a character or a CRLF pair. The helpers feed the pieces in order and then
 * call `finish` once, which hands over what no line end or blank line had closed. Bytes that are
 * not valid UTF-8 come out as U+FFFD.
 */
#include <gtest/gtest.h>

#include "llm/line_splitter.hpp"
#include "llm/sse_splitter.hpp"

namespace qv::llm {
namespace {

// Cuts are offsets into the whole body and must ascend, since `cut - from` is unsigned. Without
// cuts the body is fed in one piece.
std::vector<SseEvent> sse_in_pieces(std::string_view body, const std::vector<size_t>& cuts) {
  SseSplitter splitter;
  std::vector<SseEvent> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    splitter.feed(body.substr(from, cut - from), out);
    from = cut;
  }
  splitter.feed(body.substr(from), out);
  splitter.finish(out);
  return out;
}

// Event names, CRLF and bare CR line ends, a comment, several data lines, a field without a colon,
// an event without data, and a two-byte character.
const std::string kSseBody =
    ": keep-alive\r\n"
    "event: message_start\r\n"
    "data: {\"a\":1}\r\n"
    "\r\n"
    "data: first\rdata:second\r\r"
    "event: ping\n"
    "id: 7\n"
    "\n"
    "event: text\n"
    "data: caf\xC3\xA9\n"
    "retry\n"
    "\n";

// The `ping` event is absent because it has no data. Two data lines in one event are joined by a
// line feed.
const std::vector<SseEvent> kSseEvents = {
    {"message_start", "{\"a\":1}"},
    {"", "first\nsecond"},
    {"text", "caf\xC3\xA9"},
};

TEST(SseSplitter, GivesTheSameEventsWhereverTheBodyIsCut) {
  EXPECT_EQ(sse_in_pieces(kSseBody, {}), kSseEvents);
  for (size_t cut = 1; cut < kSseBody.size(); ++cut) {
    EXPECT_EQ(sse_in_pieces(kSseBody, {cut}), kSseEvents) << "cut at " << cut;
  }
  // Feeding single bytes splits each CRLF and the two-byte character in the same run.
  std::vector<size_t> every;
  for (size_t i = 1; i < kSseBody.size(); ++i) every.push_back(i);
  EXPECT_EQ(sse_in_pieces(kSseBody, every), kSseEvents);
}

TEST(SseSplitter, DeliversALastEventWhoseBlankLineNeverCame) {
  EXPECT_EQ(sse_in_pieces("data: [DONE]", {}), (std::vector<SseEvent>{{"", "[DONE]"}}));
  EXPECT_EQ(sse_in_pieces("event: end\ndata: x\n", {}), (std::vector<SseEvent>{{"end", "x"}}));
  EXPECT_TRUE(sse_in_pieces("event: lonely\n", {}).empty());
}

TEST(SseSplitter, KeepsAnEmptyDataFieldAndReplacesBrokenBytes) {
  // A data field with nothing in it still makes an event, unlike a missing one.
  EXPECT_EQ(sse_in_pieces("data:\n\ndata: a\xFF\n\n", {}),
            (std::vector<SseEvent>{{"", ""}, {"", "a\xEF\xBF\xBD"}}));
}

std::vector<std::string> lines_in_pieces(std::string_view body, size_t cut) {
  LineSplitter splitter;
  std::vector<std::string> out;
  splitter.feed(body.substr(0, cut), out);
  splitter.feed(body.substr(cut), out);
  if (auto last = splitter.finish()) out.push_back(*last);
  return out;
}

TEST(LineSplitter, GivesTheSameLinesWhereverTheBodyIsCut) {
  // Only a line feed ends a line, so the carriage return stays in the first one. The blank line is
  // kept as an empty string.
  const std::string body = "{\"a\":\"\xE2\x82\xAC\"}\r\n\n{\"b\":2}\nno\xFFnewline";
  const std::vector<std::string> expected = {"{\"a\":\"\xE2\x82\xAC\"}\r", "", "{\"b\":2}",
                                             "no\xEF\xBF\xBDnewline"};
  // The cuts at 0 and at the full size also feed an empty piece, first or last.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    EXPECT_EQ(lines_in_pieces(body, cut), expected) << "cut at " << cut;
  }
}

TEST(LineSplitter, FinishIsEmptyAfterATrailingLineFeed) {
  LineSplitter splitter;
  std::vector<std::string> out;
  splitter.feed("one\n", out);
  EXPECT_EQ(out, std::vector<std::string>{"one"});
  EXPECT_FALSE(splitter.finish());
}

}  // namespace
}  // namespace qv::llm
