/*
 * Turns filter text into one level per target, and log events into lines on a shared
 * standard-output sink. Text is split at commas into directives, and `choose_filter` decides
 * whether the environment or the configured text supplies them. `init_tracing` stores the result
 * in a registry from which `logger` hands out loggers, both under its mutex. The two may come in
 * either order: installation sets the levels of loggers made earlier, and later ones take theirs
 * from the stored filter.
 */
#include "common/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <unistd.h>

#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/text.hpp"

namespace qv {
namespace logging {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view kNoLevelLeft = "no level is left to use, so the log shows info and above";

// The target of records that libraries send through spdlog's default logger.
constexpr std::string_view kDefaultLoggerTarget = "log";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Compares whole names, so "WARN" is accepted but "warning" and "err" are not. `out` is written
// only on success.
bool parse_level(std::string_view text, level_enum& out) {
  static constexpr std::pair<std::string_view, level_enum> kLevels[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off},
  };
  for (const auto& [name, level] : kLevels) {
    if (ascii_iequals(text, name)) {
      out = level;
      return true;
    }
  }
  return false;
}

// Splits at the first `=`: "server=debug" gives target "server", while "a=b=info" fails because
// "b=info" is no level. Text without `=` is a level for the empty target, yet "=info" is refused
// instead of being read that way.
Result<Directive> parse_directive(std::string_view text) {
  const auto eq = text.find('=');
  const std::string_view target =
      eq == std::string_view::npos ? std::string_view{} : trim(text.substr(0, eq));
  const std::string_view level_text = eq == std::string_view::npos ? text : trim(text.substr(eq + 1));
  if (eq != std::string_view::npos && target.empty()) return fail("missing target before `=`");
  level_enum level;
  if (!parse_level(level_text, level)) {
    return fail("invalid level `{}`; expected trace, debug, info, warn, error or off", level_text);
  }
  return Directive{std::string(target), level};
}

// Calls `each(directive_text)` for every non-empty comma-separated directive.
template <class F>
void for_each_directive(std::string_view text, F&& each) {
  while (true) {
    const auto comma = text.find(',');
    // Without a comma `substr` takes the rest of the text, so the last directive is handled before
    // the loop ends. "info,,server=debug," calls `each` twice.
    const std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) each(directive);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// Labels are padded to five characters so that the targets line up. Critical shares the ERROR
// label through the default case.
std::string_view level_label(level_enum level) {
  switch (level) {
    case level_enum::trace:
      return "TRACE";
    case level_enum::debug:
      return "DEBUG";
    case level_enum::info:
      return " INFO";
    case level_enum::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_color(level_enum level) {
  switch (level) {
    case level_enum::trace:
      return "\x1b[35m";
    case level_enum::debug:
      return "\x1b[34m";
    case level_enum::info:
      return "\x1b[32m";
    case level_enum::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// Whatever a message holds (a child's output, a model's answer, a header a client sent), it stays
// one line and moves no terminal: line breaks, other C0 controls, DEL and the C1 controls (which
// some terminals obey like ESC sequences) are written as escapes. Backslashes are left alone, so an
// escape is readable but a message may look like one.
bool needs_escape(unsigned char byte, unsigned char next) {
  return byte < 0x20 || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f);
}

std::string escape_controls(std::string_view message) {
  // Past the end this gives 0, which is no C1 second byte, so a lone 0xc2 ending a message is
  // copied as it is.
  auto at = [&](size_t i) { return i < message.size() ? static_cast<unsigned char>(message[i]) : 0; };
  size_t first = 0;
  while (first < message.size() && !needs_escape(at(first), at(first + 1))) ++first;
  if (first == message.size()) return std::string(message);
  std::string out(message.substr(0, first));
  for (size_t i = first; i < message.size(); ++i) {
    const unsigned char byte = at(i);
    if (!needs_escape(byte, at(i + 1))) {
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == 0xc2) {
      out += fmt::format("\\u{{{:x}}}", at(++i));
    } else {
      out += fmt::format("\\u{{{:x}}}", byte);
    }
  }
  return out;
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool color) : color_(color) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line =
        render_line(std::chrono::time_point_cast<std::chrono::nanoseconds>(msg.time), msg.level,
                    std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()), color_);
    dest.append(line.data(), line.data() + line.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(color_);
  }

 private:
  bool color_;
};

// The state behind `logger` and `init_tracing`. Never destroyed, so that code running during static
// destruction can still log.
struct Registry {
  // Guards `installed`, `filter` and `loggers`. Writing a line does not take it, because the sink
  // has a mutex of its own.
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  bool installed = false;
  Filter filter;  // empty until installation: every logger is off
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

// Writes to stderr directly: `init_tracing` calls this while holding the registry's mutex, which
// `logger` would try to lock again.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}

}  // namespace

level_enum Filter::level_for(std::string_view target) const {
  level_enum level = level_enum::off;
  size_t best = 0;
  bool found = false;
  for (const auto& d : directives) {
    // Targets match as plain text prefixes, so "server" also covers "server2". With
    // "info,server=debug,server=warn", "server::http" ends at warn, because `>=` lets the later of
    // two equal lengths win, and "db" gets info.
    if (target.starts_with(d.target) && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

Result<Filter> parse_filter(std::string_view text) {
  Filter filter;
  std::optional<Error> error;
  for_each_directive(text, [&](std::string_view directive) {
    // `for_each_directive` cannot be stopped from here, so directives after the first bad one are
    // passed over and its error is the one kept.
    if (error) return;
    auto d = parse_directive(directive);
    if (!d) {
      error = std::move(d.error()).context(fmt::format("bad log directive `{}`", directive));
      return;
    }
    filter.directives.push_back(std::move(*d));
  });
  if (error) return fail(std::move(*error));
  return filter;
}

Filter parse_filter_lenient(std::string_view text, std::vector<std::string>& warnings) {
  Filter filter;
  // `warnings` may come in with entries of the caller's, so only growth from here on shows that a
  // directive was refused.
  const size_t before = warnings.size();
  for_each_directive(text, [&](std::string_view directive) {
    auto d = parse_directive(directive);
    if (d) {
      filter.directives.push_back(std::move(*d));
    } else {
      warnings.push_back(fmt::format("ignoring `{}`: {}", directive, d.error().message()));
    }
  });
  // One good directive is enough to skip the fallback: "server=debug,verbose" keeps `server=debug`
  // and leaves unrelated targets off, since nothing has the empty target.
  if (filter.directives.empty()) {
    if (warnings.size() > before) {
      filter.directives.push_back({"", level_enum::info});
      warnings.emplace_back(kNoLevelLeft);
    } else {
      filter.directives.push_back({"", level_enum::err});
    }
  }
  return filter;
}

Filter choose_filter(const char* env_value, std::string_view configured, std::vector<std::string>& warnings,
                     std::string_view setting) {
  if (env_value != nullptr) {
    auto from_env = parse_filter(env_value);
    if (from_env) {
      // A filter without directives would turn each logger off, so errors are let through.
      if (from_env->directives.empty()) from_env->directives.push_back({"", level_enum::err});
      return std::move(*from_env);
    }
    warnings.push_back(fmt::format("SPDLOG_LEVEL is not used ({}); `{}` applies instead",
                                   from_env.error().joined(), setting));
  }
  // Collected apart so that the prefix goes on these warnings alone, not on those already in
  // `warnings`.
  std::vector<std::string> skipped;
  Filter filter = parse_filter_lenient(configured, skipped);
  for (const auto& w : skipped) warnings.push_back(fmt::format("`{}` = \"{}\": {}", setting, configured, w));
  return filter;
}

bool use_color(const char* no_color, bool output_is_terminal) {
  return output_is_terminal && (no_color == nullptr || *no_color == '\0');
}

std::string render_line(Timestamp time, level_enum level, std::string_view target,
                        std::string_view message_in, bool color) {
  const std::string stamp = format_rfc3339_micros_z(time);
  const std::string message = escape_controls(message_in);
  if (color) {
    return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", kDim, stamp, kReset, level_color(level),
                       level_label(level), kReset, kDim, target, kReset, message);
  }
  return fmt::format("{} {} {}: {}\n", stamp, level_label(level), target, message);
}

}  // namespace logging

std::vector<std::string> init_tracing(std::string_view configured_level, std::string_view setting) {
  auto& r = logging::registry();
  std::vector<std::string> warnings;
  const logging::Filter filter =
      logging::choose_filter(std::getenv("SPDLOG_LEVEL"), configured_level, warnings, setting);
  const bool color = logging::use_color(std::getenv("NO_COLOR"), isatty(STDOUT_FILENO) == 1);

  std::lock_guard lock(r.mutex);
  if (r.installed) logging::fatal("the log pipeline is already installed; it can be installed only once");
  r.installed = true;
  r.sink->set_formatter(std::make_unique<logging::LineFormatter>(color));
  r.filter = filter;
  // Loggers made before now were set to off by the empty filter; this is where they start to
  // speak.
  for (auto& [target, log] : r.loggers) log->set_level(filter.level_for(target));

  // The bridge is handed to spdlog and not entered in `loggers`, so `logger("log")` makes a
  // separate object with the same sink and level.
  auto bridge = std::make_shared<spdlog::logger>(std::string(logging::kDefaultLoggerTarget), r.sink);
  bridge->set_level(filter.level_for(logging::kDefaultLoggerTarget));
  spdlog::set_default_logger(std::move(bridge));
  return warnings;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = logging::registry();
  // Lookup and insertion share one lock, so threads asking for a new target at once get the same
  // logger.
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  // A new spdlog logger starts at info; without this line it would print before installation.
  log->set_level(r.filter.level_for(target));
  r.loggers.emplace(std::string(target), log);
  return log;
}

}  // namespace qv
