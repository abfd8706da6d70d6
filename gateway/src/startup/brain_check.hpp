#pragma once
// The start-up check that the configured coding-agent brain (the `claude` or `codex` program) answers
// a one-line prompt. It only reports: serving starts whatever it finds.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/config/app_config.hpp"

namespace qv::gateway {

// How long the test prompt may take before the brain counts as not answering.
inline constexpr std::chrono::seconds kBrainCheckLimit{90};

// Set to a whole number of seconds, replaces kBrainCheckLimit. For tests of a hanging program only.
inline constexpr const char* kBrainCheckLimitTestVariable = "QV_TEST_BRAIN_CHECK_LIMIT_SECS";

// The run marker's value on the check's programs (the version query and the test prompt).
inline constexpr std::string_view kBrainCheckRunId = "startup-brain-check";

struct BrainOutcome {
  bool ready = false;
  std::string detail;  // why not, when not ready
};

// The program that serves a provider: "codex" for codex, "claude" for claude-code (the name trimmed,
// any ASCII case); nothing for a provider that needs no program.
std::optional<std::string> brain_program_for(std::string_view provider);

// Sends `program` its test prompt and judges the answer; a hang past `limit`, or `stop`, ends the run.
boost::asio::awaitable<BrainOutcome> run_brain_check(std::string program, std::chrono::seconds limit,
                                                     std::stop_token stop = {});

// The text written to standard error when the brain is not ready: what failed (the first four lines
// of `detail`) and how to fix it.
std::string brain_help_text(std::string_view provider, std::string_view program, std::string_view detail);

// The text written to standard error when the default provider answers over HTTP but its key is
// nowhere: which key, and the ways to give it.
std::string missing_key_help_text(std::string_view provider, std::string_view key_variable);

// States what chat will do with the default provider. A provider with a program (claude, codex):
// checks it and logs "LLM ready", or warns and writes the help text to `err`. A provider over HTTP:
// logs where chat goes and with which key, or warns that it has none and writes how to give it. Never
// fails. Once `stop` is requested (the gateway is shutting down) the test run is ended and nothing
// is reported.
boost::asio::awaitable<void> check_configured_brain(const config::AppConfig& config,
                                                    std::chrono::seconds limit, std::ostream& err,
                                                    std::stop_token stop = {});

// Logs a warning when unattended `claude` runs (task executor, beats, critic, coding_agent tool)
// cannot work here: the gateway runs as root (`as_root`), `claude` is installed, and no usable
// permission mode for root is configured. Answers whether it warned.
bool warn_if_unattended_claude_blocked(const config::AppConfig& config, bool as_root);

// kBrainCheckLimit, or the test variable's value when it is set to a whole number.
std::chrono::seconds brain_check_limit_from_environment();

}  // namespace qv::gateway
