/*
 * Tests how log levels are parsed and chosen, how a line is laid out, and what the installed
 * pipeline really writes. The filter and layout functions are called directly. Installing works
 * once per process, so the pipeline tests go through `run_in_child`: it forks, sets the
 * environment, runs the body, and hands back what reached standard output and standard error.
 * `log_sample_events` installs the filter and sends a fixed set of events; `untimed_lines` then
 * checks and removes the time stamps, which differ from run to run, so that the rest can be
 * compared exactly.
 */
#include "common/logging.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace qv::logging {
namespace {

using spdlog::level::level_enum;
using ::testing::ElementsAreArray;

TEST(LogFilter, ParsesDirectives) {
  struct Case {
    const char* text;
    std::vector<Directive> want;
  };
  // Level names match in any case, spaces around items, targets and levels are dropped, and empty
  // items are skipped without a warning. A level with no target is kept under the empty target.
  const Case cases[] = {
      {"info", {{"", level_enum::info}}},
      {"WARN", {{"", level_enum::warn}}},
      {"off", {{"", level_enum::off}}},
      {"warn,server=debug", {{"", level_enum::warn}, {"server", level_enum::debug}}},
      {" error , quorvessan_world::startup = Trace ,",
       {{"", level_enum::err}, {"quorvessan_world::startup", level_enum::trace}}},
      {"", {}},
      {",,", {}},
  };
  for (const auto& c : cases) {
    auto got = parse_filter(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().joined();
    EXPECT_EQ(got->directives, c.want) << c.text;
    std::vector<std::string> warnings;
    EXPECT_EQ(parse_filter_lenient(c.text, warnings).directives.size(), std::max<size_t>(c.want.size(), 1));
    EXPECT_TRUE(warnings.empty()) << c.text;
  }
}

TEST(LogFilter, StrictFailsAndLenientSkipsBadDirectives) {
  struct Case {
    const char* text;
    std::vector<Directive> lenient;  // what the lenient reading keeps
    std::vector<std::string> warnings;
  };
  const std::string levels = "expected trace, debug, info, warn, error or off";
  const std::string left = "no level is left to use, so the log shows info and above";
  // The text splits at the first `=`, so `a=b=c` has target `a` and the bad level `b=c`. The
  // warning about falling back to info comes last, and only when nothing was kept: `=debug,warn`
  // still has `warn` and gets one warning.
  const Case cases[] = {
      {"info,server=loud",
       {{"", level_enum::info}},
       {"ignoring `server=loud`: invalid level `loud`; " + levels}},
      // Nothing usable left: the usual level, said so, rather than errors alone.
      {"verbose", {{"", level_enum::info}}, {"ignoring `verbose`: invalid level `verbose`; " + levels, left}},
      {"=debug,warn", {{"", level_enum::warn}}, {"ignoring `=debug`: missing target before `=`"}},
      {"a=b=c", {{"", level_enum::info}}, {"ignoring `a=b=c`: invalid level `b=c`; " + levels, left}},
      {"server=", {{"", level_enum::info}}, {"ignoring `server=`: invalid level ``; " + levels, left}},
      {"warning,x=errors",
       {{"", level_enum::info}},
       {"ignoring `warning`: invalid level `warning`; " + levels,
        "ignoring `x=errors`: invalid level `errors`; " + levels, left}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_filter(c.text)) << c.text;
    std::vector<std::string> warnings;
    EXPECT_EQ(parse_filter_lenient(c.text, warnings).directives, c.lenient) << c.text;
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
}

TEST(LogFilter, LongestMatchingTargetPrefixDecides) {
  // `server` is listed twice: between equal targets the later directive wins, so it ends at error.
  Filter f{{{"", level_enum::warn},
            {"quorvessan_world", level_enum::info},
            {"quorvessan_world::startup", level_enum::trace},
            {"server", level_enum::debug},
            {"server", level_enum::err}}};
  struct Case {
    const char* target;
    level_enum want;
  };
  // A directive applies when its target begins the logger's target, not the other way round:
  // `quorvessan` is shorter than `quorvessan_world`, so it falls to the empty prefix, which
  // matches everything, at warn.
  const Case cases[] = {
      {"quorvessan_world::startup", level_enum::trace},
      {"quorvessan_world::startup::db", level_enum::trace},
      {"quorvessan_world::api", level_enum::info},
      {"quorvessan_world", level_enum::info},
      {"quorvessan", level_enum::warn},
      {"server", level_enum::err},
      {"other", level_enum::warn},
      {"", level_enum::warn},
  };
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.want) << c.target;

  // With no directive for the empty target, a target that matches nothing is off, and so is
  // everything under an empty filter.
  const Filter only_server{{{"server", level_enum::debug}}};
  EXPECT_EQ(only_server.level_for("server::api"), level_enum::debug);
  EXPECT_EQ(only_server.level_for("other"), level_enum::off);
  EXPECT_EQ(Filter{}.level_for("server"), level_enum::off);
}

TEST(LogFilter, EnvironmentWinsOnlyWhenItAllParses) {
  struct Case {
    const char* env;  // null: unset
    const char* configured;
    std::vector<Directive> want;
    size_t warnings;
  };
  // An empty variable is set and parses, so it wins over `info` and leaves errors only. One bad
  // directive discards the whole variable, with one warning; `x=y` in the configured text adds a
  // second. `nonsense` gives two by itself: the bad level, and that none is left.
  const Case cases[] = {
      {nullptr, "info", {{"", level_enum::info}}, 0},
      {"debug,db=off", "info", {{"", level_enum::debug}, {"db", level_enum::off}}, 0},
      {"debug,db=loud", "info", {{"", level_enum::info}}, 1},  // falls back, saying so
      {"debug,db=loud", "info,x=y", {{"", level_enum::info}}, 2},
      {"", "info", {{"", level_enum::err}}, 0},
      {nullptr, "", {{"", level_enum::err}}, 0},
      {nullptr, "nonsense", {{"", level_enum::info}}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_EQ(choose_filter(c.env, c.configured, warnings).directives, c.want)
        << (c.env ? c.env : "(unset)") << " / " << c.configured;
    EXPECT_EQ(warnings.size(), c.warnings) << (c.env ? c.env : "(unset)") << " / " << c.configured;
  }
}

Timestamp sample_time() {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *parse_rfc3339("2025-03-01T12:34:56.789012345Z");
}

TEST(LogLine, PlainLayout) {
  struct Case {
    level_enum level;
    const char* want;
  };
  // Level names are padded on the left to five characters, which lines the targets up. Nine
  // fraction digits go in and six come out. Critical has no name of its own and shows as ERROR.
  const Case cases[] = {
      {level_enum::trace, "2025-03-01T12:34:56.789012Z TRACE server: hello a=1\n"},
      {level_enum::debug, "2025-03-01T12:34:56.789012Z DEBUG server: hello a=1\n"},
      {level_enum::info, "2025-03-01T12:34:56.789012Z  INFO server: hello a=1\n"},
      {level_enum::warn, "2025-03-01T12:34:56.789012Z  WARN server: hello a=1\n"},
      {level_enum::err, "2025-03-01T12:34:56.789012Z ERROR server: hello a=1\n"},
      {level_enum::critical, "2025-03-01T12:34:56.789012Z ERROR server: hello a=1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_line(sample_time(), c.level, "server", "hello a=1", false), c.want);
  }
}

TEST(LogLine, ControlCharactersInTheMessageAreEscapedTable) {
  struct Case {
    std::string message;
    std::string shown;
  };
  // One event must stay one line, whatever its message holds. U+009B is escaped but U+00A0 is
  // kept; a backslash already in the message stays single. The nul row gives its length, 8,
  // because the text would otherwise end at the nul; `2J` is a separate literal so that its 2 is
  // not taken into the hex escape.
  const Case cases[] = {
      {"codex CLI failed: boom\n2025-03-01T00:00:00Z  INFO server: forged",
       "codex CLI failed: boom\\n2025-03-01T00:00:00Z  INFO server: forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {std::string("nul\0del\x7f", 8), "nul\\u{0}del\\u{7f}"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u{9b}2J"},  // C1 control (U+009B)
      {"kept: caf\xc3\xa9 \xc2\xa0 \\n \xe2\x80\xa8", "kept: caf\xc3\xa9 \xc2\xa0 \\n \xe2\x80\xa8"},
      {"trailing \xc2", "trailing \xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_line(sample_time(), level_enum::warn, "chat", c.message, false),
              "2025-03-01T12:34:56.789012Z  WARN chat: " + c.shown + "\n")
        << c.message;
  }
}

// Removes only sequences that end in `m`, the ones that set colour and weight; another kind of
// escape stays and makes the comparison fail.
std::string strip_ansi(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(LogLine, ColourWrapsTheSameText) {
  const std::string line =
      render_line(sample_time(), level_enum::warn, "quorvessan_world::startup", "Ready", true);
  EXPECT_EQ(line,
            "\x1b[2m2025-03-01T12:34:56.789012Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mquorvessan_world::startup:\x1b[0m Ready\n");
  EXPECT_EQ(strip_ansi(line),
            render_line(sample_time(), level_enum::warn, "quorvessan_world::startup", "Ready", false));
}

// Runs `body` in a forked child with the given environment changes (null value: unset), so the
// process-wide pipeline is installed fresh each time, and returns what it wrote.
struct ChildOutput {
  std::string out;
  std::string err;
};

std::string slurp(int fd) {
  std::string data;
  // The child's writes moved the offset that both processes share, so it stands at the end until
  // it is set back.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

// Where the child's standard output goes.
enum class Stdout { File, Pipe, Terminal };

// Makes a pseudo-terminal in raw mode (no "\r" added to line ends); returns {master, slave}.
std::pair<int, int> open_terminal() {
  // O_NOCTTY keeps the test process from gaining a controlling terminal. The slave can be opened
  // only after `grantpt` and `unlockpt`.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  termios mode{};
  EXPECT_EQ(tcgetattr(slave, &mode), 0);
  cfmakeraw(&mode);
  EXPECT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
  return {master, slave};
}

// Reads what is buffered on `fd` without waiting for more, then closes it.
std::string drain(int fd) {
  // Without O_NONBLOCK the last read on a terminal would wait for ever, as the slave is still
  // open; now it fails and ends the loop.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

ChildOutput run_in_child(const std::vector<std::pair<const char*, const char*>>& env,
                         const std::function<void()>& body, Stdout stdout_kind = Stdout::File) {
  char out_path[] = "/tmp/qv_log_out_XXXXXX";
  char err_path[] = "/tmp/qv_log_err_XXXXXX";
  int out_fd = mkstemp(out_path);  // the child's end
  int read_fd = out_fd;            // the parent's end
  const int err_fd = mkstemp(err_path);
  EXPECT_GE(out_fd, 0);
  EXPECT_GE(err_fd, 0);
  // The names go at once, but the files live on until their descriptors are closed, so nothing is
  // left behind even when a check fails.
  unlink(out_path);
  unlink(err_path);
  if (stdout_kind != Stdout::File) {
    close(out_fd);
    if (stdout_kind == Stdout::Pipe) {
      int fds[2];
      EXPECT_EQ(pipe(fds), 0);
      read_fd = fds[0];
      out_fd = fds[1];
    } else {
      std::tie(read_fd, out_fd) = open_terminal();
    }
  }
  // Text still buffered at the fork would be copied into the child and written out by both
  // processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    // Cleared first so that the settings of whoever runs the tests do not leak in; the caller's
    // list is applied on top.
    unsetenv("SPDLOG_LEVEL");
    unsetenv("NO_COLOR");
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    // `_exit` skips the exit handlers inherited from the parent, and skips flushing too, which is
    // why the streams are flushed just before.
    _exit(0);
  }
  // The few lines a test child writes fit in a pipe's or terminal's buffer, so reading can wait for
  // its exit; the terminal's slave stays open here until then, so what was written stays readable.
  if (stdout_kind == Stdout::Pipe) close(out_fd);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::string out = stdout_kind == Stdout::File ? slurp(read_fd) : drain(read_fd);
  // The write end is closed once in each case: `slurp` closes the file, which is also the read
  // end, the pipe's was closed after the fork, and the terminal's goes here, after the read.
  if (stdout_kind == Stdout::Terminal) close(out_fd);
  return {std::move(out), slurp(err_fd)};
}

// Checks each line's time stamp and returns the lines without it.
std::vector<std::string> untimed_lines(const std::string& out) {
  // Exactly six fraction digits and one space; a second space is the level's padding and stays in
  // the result, as in ` INFO server: hello`.
  static const std::regex line_re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*)$)");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in: " << out;
    // The failed expectation above does not stop the function; without the break, `end + 1` would
    // wrap to 0 and the loop would start again.
    if (end == std::string::npos) break;
    const std::string line = out.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, line_re)) {
      lines.push_back(m[1]);
    } else {
      ADD_FAILURE() << "malformed line: " << line;
    }
    start = end + 1;
  }
  return lines;
}

// Logs the same events under any filter: `server` is made before the pipeline is installed. What
// installing answers goes to stderr, marked, so that anything the pipeline printed itself shows too.
void log_sample_events(const char* configured) {
  auto server = qv::logger("server");
  // No expected list has this line, while later events of the same logger do appear: installation
  // reaches loggers made before it.
  server->info("dropped before installation");
  for (const auto& w : qv::init_tracing(configured)) std::fprintf(stderr, "returned: %s\n", w.c_str());
  server->trace("s trace");
  server->debug("s debug");
  server->info("s info {}", 42);
  server->warn("s warn");
  server->error("s error");
  auto other = qv::logger("quorvessan_world::startup");
  other->debug("o debug");
  other->info("Starting");
  other->error("o error");
  // Goes through the library's default logger, whose lines come out under the target `log`.
  spdlog::info("lib info");
  spdlog::debug("lib debug");
}

TEST(LogPipeline, InstallsTheChosenFilterAndLayout) {
  struct Case {
    const char* spdlog_level;  // null: unset
    const char* configured;
    std::vector<std::string> want_lines;
    std::string want_err;
  };
  // Prefixes are plain text and need not end at `::`: in the third row `quorvessan=debug` lets the
  // debug event of `quorvessan_world::startup` through, while `warn` hides the `log` lines. In the
  // fourth, the bad variable is dropped whole and the configured text has no level for `server`,
  // so none of its events show.
  const Case cases[] = {
      {nullptr,
       "info,server=debug,bad=loud",
       {"DEBUG server: s debug", " INFO server: s info 42", " WARN server: s warn", "ERROR server: s error",
        " INFO quorvessan_world::startup: Starting", "ERROR quorvessan_world::startup: o error",
        " INFO log: lib info"},
       "returned: `log level` = \"info,server=debug,bad=loud\": ignoring `bad=loud`: invalid level `loud`; "
       "expected trace, debug, info, warn, error or off\n"},
      // A misspelt level keeps the usual one instead of hiding everything below errors.
      {nullptr,
       "warning",
       {" INFO server: s info 42", " WARN server: s warn", "ERROR server: s error",
        " INFO quorvessan_world::startup: Starting", "ERROR quorvessan_world::startup: o error",
        " INFO log: lib info"},
       "returned: `log level` = \"warning\": ignoring `warning`: invalid level `warning`; expected trace, "
       "debug, "
       "info, warn, error or off\n"
       "returned: `log level` = \"warning\": no level is left to use, so the log shows info and above\n"},
      {"warn,server=trace,quorvessan=debug",
       "error",
       {"TRACE server: s trace", "DEBUG server: s debug", " INFO server: s info 42", " WARN server: s warn",
        "ERROR server: s error", "DEBUG quorvessan_world::startup: o debug",
        " INFO quorvessan_world::startup: Starting", "ERROR quorvessan_world::startup: o error"},
       ""},
      {"server=loud",
       "quorvessan_world::startup=info,log=debug",
       {" INFO quorvessan_world::startup: Starting", "ERROR quorvessan_world::startup: o error",
        " INFO log: lib info", "DEBUG log: lib debug"},
       "returned: SPDLOG_LEVEL is not used (bad log directive `server=loud`: invalid level `loud`; expected "
       "trace, "
       "debug, info, warn, error or off); `log level` applies instead\n"},
      {nullptr, "", {"ERROR server: s error", "ERROR quorvessan_world::startup: o error"}, ""},
      {nullptr, "off", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spdlog_level ? c.spdlog_level : "(unset)") + " / " + c.configured);
    const ChildOutput got = run_in_child({{"SPDLOG_LEVEL", c.spdlog_level}, {"NO_COLOR", "1"}},
                                         [&] { log_sample_events(c.configured); });
    EXPECT_EQ(got.out.find('\x1b'), std::string::npos);
    EXPECT_THAT(untimed_lines(got.out), ElementsAreArray(c.want_lines));
    // Compared whole, so a warning that the pipeline printed itself, besides returning it, would
    // fail here.
    EXPECT_EQ(got.err, c.want_err);
  }
}

TEST(LogColour, OnlyOnATerminalWithoutNoColor) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool want;
  };
  // An empty NO_COLOR counts as unset; `0` counts as set and turns colour off like `1`.
  const Case cases[] = {
      {nullptr, true, true},   {"", true, true},   {"1", true, false},  {"0", true, false},
      {nullptr, false, false}, {"", false, false}, {"1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(use_color(c.no_color, c.terminal), c.want)
        << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
  }
}

TEST(LogPipeline, ColoursOnlyWhenWritingToATerminalWithoutNoColor) {
  struct Case {
    Stdout stdout_kind;
    const char* no_color;
    bool want_colour;
  };
  const Case cases[] = {
      {Stdout::Terminal, nullptr, true}, {Stdout::Terminal, "", true}, {Stdout::Terminal, "1", false},
      {Stdout::Pipe, nullptr, false},    {Stdout::Pipe, "", false},    {Stdout::File, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stdout kind " << static_cast<int>(c.stdout_kind) << ", NO_COLOR "
                                      << (c.no_color ? c.no_color : "(unset)"));
    const ChildOutput got = run_in_child(
        {{"NO_COLOR", c.no_color}},
        [] {
          (void)qv::init_tracing("info");
          qv::logger("server")->info("hello");
        },
        c.stdout_kind);
    if (c.want_colour) {
      EXPECT_NE(got.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << got.out;
    } else {
      EXPECT_EQ(got.out.find('\x1b'), std::string::npos) << got.out;
    }
    EXPECT_THAT(untimed_lines(strip_ansi(got.out)), ElementsAreArray({" INFO server: hello"}));
  }
}

TEST(LogPipelineDeathTest, SecondInstallationIsFatal) {
  // The statement runs in a child process, which leaves this one without a pipeline. The second
  // call has to end that child, with a message on standard error that matches the pattern.
  EXPECT_DEATH(
      {
        (void)qv::init_tracing("info");
        (void)qv::init_tracing("info");
      },
      "already installed");
}

}  // namespace
}  // namespace qv::logging
