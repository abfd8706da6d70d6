/*
 * Tests the input side of the command loop: parsing one line into a command, and splitting a
 * descriptor's bytes into lines. The parser is checked with a table of lines, the reader with a
 * pipe filled in advance and with a descriptor that cannot be read.
 */
#include "desktop/dictation/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/process.hpp"
#include "testing/temp_dir.hpp"

namespace driver_test {
namespace {

using qv::dictation::CommandLine;
using qv::dictation::read_command_line;

TEST(DictationCommandLine, ReadsOnlyAnObjectWithAStringCmd) {
  using K = CommandLine::Kind;
  struct Case {
    std::string line;
    K kind;
    std::string command;
  };
  // Blank lines are a kind of their own, apart from unparseable ones. Space around the object is
  // dropped, but the command string is kept as it is, with its case and inner spaces, and unknown
  // keys are ignored.
  const Case cases[] = {
      {"", K::blank, ""},
      {"   \t ", K::blank, ""},
      {"  {\"cmd\":\"stop\"}  \r", K::command, "stop"},
      {"{\"cmd\":\"start\",\"extra\":1}", K::command, "start"},
      {"{\"cmd\":\"START\"}", K::command, "START"},
      {"{\"cmd\":\" start\"}", K::command, " start"},
      {"\xE2\x80\x83{\"cmd\":\"quit\"}\xC2\xA0", K::command, "quit"},  // Unicode spaces around it
      {"{\"cmd\":5}", K::unparseable, ""},
      {"{\"command\":\"start\"}", K::unparseable, ""},
      {"[1,2]", K::unparseable, ""},
      {"\"start\"", K::unparseable, ""},
      {"start", K::unparseable, ""},
      {"{\"cmd\":\"start\"} trailing", K::unparseable, ""},
      {"{\"cmd\":\"start\"", K::unparseable, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = read_command_line(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    EXPECT_EQ(parsed.command, c.command) << c.line;
  }
  // The trimmed text is available even when the line does not parse.
  EXPECT_EQ(read_command_line("  {\"cmd\":5} \r").trimmed, "{\"cmd\":5}");
}

TEST(DictationLineReader, SplitsLinesKeepsTheLastUnterminatedOneAndRepairsBadBytes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string bytes = "one\r\ntwo\n\nbad\xFF\nlast";
  // The few bytes fit in the pipe's buffer, so writing them before anyone reads does not block.
  ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(p[1]);
  qv::dictation::LineReader reader(p[0]);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next();
    ASSERT_TRUE(line);
    // An empty inner value marks the end of the input, while a failed read would be an error in
    // the outer one.
    if (!*line) break;
    lines.push_back(**line);
  }
  ::close(p[0]);
  // The carriage return goes with the line feed, the empty line stays, and the stray byte FF
  // becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "bad\xEF\xBF\xBD", "last"}));
}

TEST(DictationLineReader, AFailedReadIsAnErrorWithTheSystemsText) {
  qv::test::TempDir dir;
  // A directory opens for reading, but read on it fails with EISDIR, which gives a dependable read
  // error.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  qv::dictation::LineReader reader(fd);
  auto line = reader.next();
  ::close(fd);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "Is a directory");
}

}  // namespace
}  // namespace driver_test
