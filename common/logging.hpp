#pragma once
// The process-wide log pipeline: one line per event on standard output,
//   2025-03-01T12:00:00.123456Z  INFO server: listening on 127.0.0.1:18800
// filtered per target by directives such as "info,server=debug".
//
// Code logs through a named logger, usually kept in a function-local static:
//   static const auto log = qv::logger("heartbeat");
//   log->warn("heartbeat tick: {} failed; retrying next tick", name);

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "common/result.hpp"
#include "common/time.hpp"

namespace qv {

// Installs the pipeline. The filter is the SPDLOG_LEVEL environment variable when it is set and all
// of its directives parse; otherwise `configured_level`, read leniently (parse_filter_lenient), the
// value of the setting named `setting`. Returns choose_filter's warnings, for the caller to log once
// the pipeline runs (they are not shown otherwise). Colours only when standard output, where the lines go, is
// a terminal and NO_COLOR is unset or empty (`use_color`), so a log kept in a file or read through a pipe
// carries no escape codes. Also routes spdlog's default logger, through which libraries log, into the same
// pipeline and filter under the target "log". Call once, at start-up, before other threads log; a second call
// aborts the process.
[[nodiscard]] std::vector<std::string> init_tracing(std::string_view configured_level,
                                                    std::string_view setting = "log level");

// The logger for `target` (a name like "server" or "quorvessan_world::startup"), created on first
// use and shared afterwards. Loggers made before `init_tracing` are silent until it runs, then
// follow its filter like the others. Thread-safe.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

namespace logging {

// One filter directive: events of targets starting with `target` pass from `level` up. An empty
// target applies to every target.
struct Directive {
  std::string target;
  spdlog::level::level_enum level;
  bool operator==(const Directive&) const = default;
};

struct Filter {
  std::vector<Directive> directives;

  // The level of the directive with the longest target that prefixes `target` (the later one of
  // equals); off when none matches.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Directives are comma-separated; each, with surrounding blanks trimmed, is a level name (trace,
// debug, info, warn, error, off; any case) or `target=level`. Empty directives are skipped.
// Strict: the first bad directive fails the whole text, naming it.
Result<Filter> parse_filter(std::string_view text);
// Lenient: bad directives are skipped, each adding "ignoring `<directive>`: <reason>" to
// `warnings`. When every directive was bad, the filter is "info", the usual level, and a last
// warning says so: a misspelt level ("warning") must not hide the log's warnings and milestones.
// A text without any directive (empty) passes errors alone.
Filter parse_filter_lenient(std::string_view text, std::vector<std::string>& warnings);

// The filter `init_tracing` installs, from the environment variable's value (null when unset) and
// the configured text, the value of `setting`. A bad environment value falls back to the configured
// text with a warning naming SPDLOG_LEVEL and the reason; an empty one holds no directive and, like
// an empty configured text, passes errors alone. Each warning of the lenient reading is prefixed
// with "`<setting>` = \"<configured>\": ".
Filter choose_filter(const char* env_value, std::string_view configured, std::vector<std::string>& warnings,
                     std::string_view setting = "log level");

// Whether the lines carry colour: only on a terminal, and never when NO_COLOR (its value, null
// when unset) is non-empty.
bool use_color(const char* no_color, bool output_is_terminal);

// One output line, newline included. `color` adds ANSI codes: level coloured, time and target dim.
// Control characters in `message` are escaped ("\n", "\r", "\t", "\u{1b}", "\u{9b}"), so that
// whatever it quotes can neither break the line nor pass for a line of its own.
std::string render_line(Timestamp time, spdlog::level::level_enum level, std::string_view target,
                        std::string_view message, bool color);

}  // namespace logging
}  // namespace qv
