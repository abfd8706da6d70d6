/*
 * Runs one coroutine that turns lines of a descriptor into `start` and `stop` calls on the engine.
 * Each blocking read goes to a thread pool, so the engine's work on the single-threaded context
 * continues while no input comes. A read failure, the end of input and "quit" all leave the loop
 * for the same final `stop`; stopping the context then lets `run_dictation` return.
 */
#include "desktop/dictation/driver.hpp"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::dictation {

namespace asio = boost::asio;

namespace {

// The reference parameters are owned by `run_dictation` or its caller and must outlive
// `context.run()`, since the coroutine uses them after each suspension.
asio::awaitable<void> main_routine(std::vector<std::string> args, int input_fd, const Output& output,
                                   DictationEngine& engine, asio::thread_pool& blocking,
                                   asio::io_context& context) {
  output.emit({{"type", "ready"}});
  if (std::find(args.begin(), args.end(), "--once") != args.end()) co_await engine.start();

  LineReader reader(input_fd);
  for (;;) {
    // The reader needs no lock: the coroutine awaits each `next` before it asks for another.
    auto read_next = [&reader] { return reader.next(); };
    auto line = co_await run_blocking(blocking, std::move(read_next));
    if (!line) {
      output.log("stdin loop error: " + line.error().message());
      break;
    }
    if (!*line) break;
    const CommandLine parsed = read_command_line(**line);
    if (parsed.kind == CommandLine::Kind::blank) continue;
    if (parsed.kind == CommandLine::Kind::unparseable) {
      output.log("ignoring unparseable stdin line: " + parsed.trimmed);
      continue;
    }
    if (parsed.command == "start") {
      co_await engine.start();
    } else if (parsed.command == "stop") {
      co_await engine.stop();
    } else if (parsed.command == "quit") {
      break;
    } else {
      output.log("unknown cmd: " + parsed.command);
    }
  }
  co_await engine.stop();
  // Ends `context.run()` even when other handlers or coroutines are still waiting on the context.
  context.stop();
}

}  // namespace

CommandLine read_command_line(std::string_view line) {
  CommandLine out;
  out.trimmed = std::string(trim_unicode(line));
  if (out.trimmed.empty()) return out;
  // Set ahead of the checks, so each early return below reports it: `[1]` and `{"cmd":5}` stay
  // unparseable, while `{"cmd":"pause"}` becomes a command that the loop logs as unknown.
  out.kind = CommandLine::Kind::unparseable;
  const auto value = nlohmann::json::parse(out.trimmed, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return out;
  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return out;
  out.kind = CommandLine::Kind::command;
  out.command = cmd->get<std::string>();
  return out;
}

Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    // One read may bring several lines, so what is pending is used up before the descriptor is
    // read again.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Decoded only once the line is whole; a character split between two reads would otherwise
      // be replaced.
      return lossy_utf8(line);
    }
    if (at_end_) {
      // Input "a\nb" without a final line feed gives "a", then "b", then none. `at_end_` stays
      // set, so later calls don't read again.
      if (pending_.empty()) return std::nullopt;
      std::string last = std::move(pending_);
      pending_.clear();
      return lossy_utf8(last);
    }
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(::strerror(errno));
    }
    if (n == 0) {
      at_end_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

int run_dictation(const std::vector<std::string>& args, int input_fd, const Output& output,
                  const PlatformFactory& make_platform) {
  asio::io_context context(1);
  // Standard input is read here, and backends run their blocking work (downloads) here; at most one
  // of each is under way at a time.
  asio::thread_pool blocking(2);
  DictationEngine engine(context.get_executor(), make_platform(context.get_executor(), blocking), output);
  // Nothing of the routine runs until `context.run()` below.
  asio::co_spawn(context, main_routine(args, input_fd, output, engine, blocking, context), asio::detached);
  context.run();
  return 0;
}

}  // namespace qv::dictation
