// The protocol's exact bytes: event lines and how input lines are read as commands.
#include <gtest/gtest.h>

#include <cstdio>

#include "desktop/whisper/protocol.hpp"

namespace qv::whisper {
namespace protocol_test {
namespace {

// Pins the protocol in both directions by comparing exact text. Events go through event_line,
// which makes the JSON, and emit, which writes it to a stream as one line each. Input goes through
// read_command, which sorts a line into a Command, Blank or Unparseable. The tests share no state,
// so a new case is just another row in a table.
TEST(EventLine, KeysAscendingCompactWithStandardEscaping) {
  struct Case {
    Event event;
    std::string line;
  };
  const Case cases[] = {
      {{{"type", "ready"}}, R"({"type":"ready"})"},
      {{{"type", "model"}, {"status", "downloading"}}, R"({"status":"downloading","type":"model"})"},
      {{{"type", "state"}, {"value", "listening"}}, R"({"type":"state","value":"listening"})"},
      {{{"type", "error"}, {"message", "model unavailable: x"}},
       R"({"message":"model unavailable: x","type":"error"})"},
      {{{"type", "final"}, {"text", "say \"hi\"\nand\\or a/b"}},
       R"({"text":"say \"hi\"\nand\\or a/b","type":"final"})"},
      {{{"type", "volatile"}, {"text", "tab\there\r\b\f"}},
       R"({"text":"tab\there\r\b\f","type":"volatile"})"},
      {{{"type", "final"}, {"text", std::string("a\x01\x1f\x7f", 4)}},
       "{\"text\":\"a\\u0001\\u001f\x7f\",\"type\":\"final\"}"},
      {{{"type", "final"}, {"text", "caf\u00e9 \u65e5\u672c"}},
       "{\"text\":\"caf\u00e9 \u65e5\u672c\",\"type\":\"final\"}"},
      // Bytes that are not UTF-8 are replaced rather than ending the program.
      {{{"type", "final"}, {"text", "bad\xff"}}, "{\"text\":\"bad\xEF\xBF\xBD\",\"type\":\"final\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_line(c.event), c.line);
}

TEST(Emit, WritesOneFlushedLinePerEvent) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  emit({{"type", "ready"}}, out);
  emit({{"text", "x"}, {"type", "final"}}, out);
  // A stream that was just written must be repositioned before it is read, and the read has to
  // begin at the first event.
  std::rewind(out);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "{\"type\":\"ready\"}\n{\"text\":\"x\",\"type\":\"final\"}\n");
}

TEST(ReadCommand, OnlyTheExactCommandsOfAnObjectCount) {
  struct Case {
    std::string line;
    std::optional<Command> command;  // none: ignored (or blank)
    bool blank = false;
  };
  // Trimming covers Unicode spaces such as U+00A0 and U+3000 around the line, but not spaces
  // inside the value, so " start" is refused. Extra keys are ignored. Text after the object spoils
  // the whole line: two objects in a row give neither command.
  const Case cases[] = {
      {R"({"cmd":"start"})", Command::Start},
      {R"({"cmd":"stop"})", Command::Stop},
      {R"({"cmd":"quit"})", Command::Quit},
      {"  {\"cmd\":\"start\",\"lang\":\"de\"} \r", Command::Start},
      {"\u00a0{ \"cmd\" : \"stop\" }\u2003", Command::Stop},
      {R"({"cmd":"START"})", std::nullopt},
      {R"({"cmd":" start"})", std::nullopt},
      {R"(["start"])", std::nullopt},
      {R"("start")", std::nullopt},
      {R"({"cmd":1})", std::nullopt},
      {R"({"command":"start"})", std::nullopt},
      {R"({"cmd":"start"} more)", std::nullopt},
      {R"({"cmd":"start"}{"cmd":"stop"})", std::nullopt},
      {"start", std::nullopt},
      {"", std::nullopt, true},
      {" \t\r", std::nullopt, true},
      {"\u3000", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const InputLine read = read_command(c.line);
    if (c.command) {
      // This has to be an ASSERT, because std::get throws when the variant holds another
      // alternative.
      ASSERT_TRUE(std::holds_alternative<Command>(read)) << c.line;
      EXPECT_EQ(std::get<Command>(read), *c.command) << c.line;
    } else if (c.blank) {
      EXPECT_TRUE(std::holds_alternative<Blank>(read)) << c.line;
    } else {
      ASSERT_TRUE(std::holds_alternative<Unparseable>(read)) << c.line;
    }
  }
  // The diagnostic shows the trimmed line.
  EXPECT_EQ(std::get<Unparseable>(read_command("  not json \r")).trimmed, "not json");
}

}  // namespace
}  // namespace protocol_test
}  // namespace qv::whisper
