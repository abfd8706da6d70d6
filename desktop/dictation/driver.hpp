#pragma once
// The program's driver: the ready event, the "--once" switch, the command loop on standard input
// (one command at a time; a start or stop completes before the next line is read) and the stop
// at the end of input.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.hpp"
#include "desktop/dictation/dictation_engine.hpp"
#include "desktop/dictation/output.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qv::dictation {

// One input line read as a command.
struct CommandLine {
  enum class Kind {
    blank,        // nothing but white space: no output
    unparseable,  // not a JSON object with a string "cmd"
    command,      // `command` holds the "cmd" string, known or not
  };
  Kind kind = Kind::blank;
  std::string trimmed;
  std::string command;
};
// `line` is one line without its line feed (a carriage return before it is white space here).
CommandLine read_command_line(std::string_view line);

// Lines of a descriptor, read with blocking reads. Bytes that are not UTF-8 become U+FFFD.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its terminator; none at the end of input; an error with the system's
  // text when reading fails.
  Result<std::optional<std::string>> next();

 private:
  int fd_;
  std::string pending_;
  bool at_end_ = false;
};

// Builds the backends on the program's main executor; `blocking` is the pool for blocking work.
using PlatformFactory =
    std::function<Platform(boost::asio::any_io_executor main, boost::asio::thread_pool& blocking)>;

// Runs the program until "quit", the end of input or a read failure; answers the exit status.
int run_dictation(const std::vector<std::string>& args, int input_fd, const Output& output,
                  const PlatformFactory& make_platform);

}  // namespace qv::dictation
