/*
 * Checks how events become JSON lines and how those lines and the diagnostics reach two separate
 * descriptors. The first tests pass events straight to event_line and compare the text or expect a
 * refusal. The fixture tests hand an Output the write ends of two pipes, let it write, then read
 * each pipe to its end, so each stream is compared whole. The last test writes to a pipe that has
 * no reader left.
 */
#include "desktop/dictation/output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace output_test {
namespace {

using qv::dictation::Event;
using qv::dictation::event_line;
using qv::dictation::Output;

struct LineCase {
  Event event;
  std::string line;
};

TEST(DictationEventLine, WritesKeysAscendingCompactWithTheHostsEscaping) {
  const LineCase cases[] = {
      {{{"type", "ready"}}, R"({"type":"ready"})"},
      {{{"type", "model"}, {"status", "ready"}}, R"({"status":"ready","type":"model"})"},
      {{{"type", "state"}, {"value", "listening"}}, R"({"type":"state","value":"listening"})"},
      {{{"type", "error"}, {"message", "microphone or speech permission denied"}},
       R"({"message":"microphone or speech permission denied","type":"error"})"},
      // A path in a message: every solidus escaped.
      {{{"type", "error"}, {"message", "start failed: /home/u/.cache/m.bin"}},
       R"({"message":"start failed: \/home\/u\/.cache\/m.bin","type":"error"})"},
      // Quotation mark, reverse solidus, the short escapes, another control character, non-ASCII.
      {{{"type", "final"}, {"text", "say \"hi\"\\\n\r\t\b\f\x01 caf\xC3\xA9 \xE2\x80\x94"}},
       "{\"text\":\"say \\\"hi\\\"\\\\\\n\\r\\t\\b\\f\\u0001 caf\xC3\xA9 \xE2\x80\x94\",\"type\":\"final\"}"},
      // Transcriber text is not trimmed: white space at the ends stays.
      {{{"type", "volatile"}, {"text", " "}}, R"({"text":" ","type":"volatile"})"},
      {{{"type", "final"}, {"text", "\x1f"}}, R"({"text":"\u001f","type":"final"})"},
  };
  for (const auto& c : cases) {
    auto line = event_line(c.event);
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when
    // event_line refused the event.
    ASSERT_TRUE(line.has_value()) << c.line;
    EXPECT_EQ(*line, c.line);
  }
}

TEST(DictationEventLine, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(event_line({{"type", "final"}, {"text", "ab\xFF"}}));
  EXPECT_FALSE(event_line({{"type", "final"}, {"text", "\xED\xA0\x80"}}));  // a surrogate
  // Keys are checked as well as values. Here \xC3 announces a two-byte sequence whose second byte
  // is missing.
  EXPECT_FALSE(event_line({{"ty\xC3", "final"}}));
}

class Pipes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(out_), 0);
    ASSERT_EQ(::pipe(err_), 0);
  }
  void TearDown() override {
    // A descriptor that drain has closed is -1 by now and is skipped, so no number is closed
    // twice.
    for (int fd : {out_[0], out_[1], err_[0], err_[1]})
      if (fd >= 0) ::close(fd);
  }
  // Everything written so far to the pipe whose read end is `fd`.
  static std::string drain(int& write_end, int read_end) {
    ::close(write_end);
    // The write end has to be closed before reading, or read would wait for more data and not
    // return 0. The reference lets the fixture's own array record the close.
    write_end = -1;
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  // -1 means not open, so TearDown works even when SetUp stops at a failed pipe call.
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
};

TEST_F(Pipes, EmitWritesOneLineAndDropsWhatItCannotEncode) {
  // Nothing reads the pipes until drain, so whatever a test writes has to fit in the pipe's
  // buffer; a blocking write beyond it would hang.
  Output output(out_[1], err_[1]);
  output.emit({{"type", "ready"}});
  // A lone lead byte is not UTF-8. The event leaves no partial line on the output and no
  // diagnostic, and the next event is written as usual.
  output.emit({{"type", "final"}, {"text", "\xC3"}});
  output.emit({{"type", "final"}, {"text", "a/b"}});
  EXPECT_EQ(drain(out_[1], out_[0]), "{\"type\":\"ready\"}\n{\"text\":\"a\\/b\",\"type\":\"final\"}\n");
  EXPECT_EQ(drain(err_[1], err_[0]), "");
}

TEST_F(Pipes, LogWritesThePrefixedLineToTheDiagnosticDescriptor) {
  Output output(out_[1], err_[1]);
  output.log("unknown cmd: START");
  EXPECT_EQ(drain(err_[1], err_[0]), "[dictate] unknown cmd: START\n");
  EXPECT_EQ(drain(out_[1], out_[0]), "");
}

TEST(DictationOutput, AClosedReaderLosesTheLineButNotTheProcess) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // Writing to a pipe without a reader raises SIGPIPE unless it is ignored, as the program does.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  // Both descriptors are the same write end, so emit and log each meet the missing reader.
  Output output(p[1], p[1]);
  output.emit({{"type", "ready"}});
  output.log("still here");
  ::signal(SIGPIPE, previous);
  ::close(p[1]);
  // Reaching this line is the result: the default action of SIGPIPE would have ended the test
  // process.
  SUCCEED();
}

}  // namespace
}  // namespace output_test
