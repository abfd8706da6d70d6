#pragma once
// Which coding-agent programs this machine can use: found or not, their version, whether their
// sign-in files exist, and the one-line test prompt each understands. Nothing here runs a model;
// running the test prompt is the caller's, under its own time limit.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/engine/agent_cli_records.hpp"

namespace qv::gateway::agent_cli_probe {

// The known kinds, in the order listings give them; each is also the program's file name.
inline constexpr std::array<std::string_view, 4> kKinds = {"claude", "codex", "opencode", "cursor-agent"};

// The longest a program may take to answer --version.
inline constexpr std::chrono::seconds kVersionTimeout{5};

// The prompt every test invocation ends with.
inline constexpr std::string_view kTestPrompt = "Reply with only: OK";

// How a probe's program is run beyond its defaults.
struct ProbeOptions {
  // Asking it to stop ends the program with its whole process group.
  std::stop_token stop{};
  // "NAME=value" entries added to the program's environment (the start-up check's leftover marker).
  std::vector<std::string> extra_env{};
};

// Finds `kind` and asks it for its version. Never fails: a missing or unresponsive program is
// reported through `installed` and `detail`.
boost::asio::awaitable<CliStatus> probe(std::string kind, ProbeOptions options = {});

// Every known kind, probed at once; results in kKinds order. A program that hangs delays the
// answer by at most kVersionTimeout and no other probe.
boost::asio::awaitable<std::vector<CliStatus>> probe_all();

// The arguments that send `kind` the test prompt, or nothing for a kind it does not know.
std::optional<std::vector<std::string>> verify_invocation(std::string_view kind);

// Whether the sign-in files of `kind` exist under HOME (false without HOME). A hint for display,
// not a check of the credentials.
bool credentials_likely(std::string_view kind);

// The environment a run of `kind` gets: the scrubbed base and the program's own variables, never
// the gateway's secrets or other providers' keys.
std::vector<std::string> program_environment(std::string_view kind);

// `text` without surrounding white space; when it has more than `max_chars` characters, its first
// max_chars - 1 followed by "…".
std::string truncate(std::string_view text, size_t max_chars);

}  // namespace qv::gateway::agent_cli_probe
