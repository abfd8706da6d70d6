#pragma once
// The two sides of a session of the `claude` coding agent that the gateway owns: the argument list it
// is started with, and the reading of the line-delimited JSON it writes back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::gateway {

// Which permission argument the program gets. Entity runs let the user choose; everything else runs
// unattended with permission checks off.
enum class PermissionMode : uint8_t { SkipPermissions, AcceptEdits, Default };

// "acceptEdits" and "accept-edits" are AcceptEdits, "default" is Default, anything else skips.
PermissionMode permission_mode_from_request(const std::optional<std::string>& value);

struct SessionRequest {
  std::string run_id;  // the external agent run; key of the process registry
  std::string prompt;
  std::string cwd;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> mcp_config_path;
  std::optional<uint32_t> max_turns;
  uint64_t idle_timeout_secs = 0;
  PermissionMode permission_mode = PermissionMode::SkipPermissions;
  // Called once, from the stream reader, when the program first reports a session id, right after
  // the id was copied into the run record: a restart resumes only a session whose id reached the
  // disk, so the caller saves the record then. Must not block.
  std::function<void()> on_session_id;
};

// The arguments after the program name. The prompt comes last, after "--", so that a prompt that
// begins with '-' is never read as an option.
std::vector<std::string> build_session_args(const SessionRequest& request);

// What one session returned. `status` is "completed", "failed", "cancelled" or "rate_limited".
struct SessionOutcome {
  std::optional<uint64_t> num_turns;
  std::optional<double> cost_usd;
  std::optional<int64_t> rate_limit_resets_at;  // Unix seconds
  std::string status;
  std::string output;  // the result text when not blank, else the accumulated text
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  bool rate_limited = false;
};

// Folds the program's output lines into what the session produced.
class StreamAccumulator {
 public:
  static constexpr size_t kTextLimit = 65536;

  // One line of standard output, its terminator removed. Never fails: a line that is no JSON is
  // text, unknown kinds and members of the wrong type are skipped.
  void ingest(std::string_view line);
  // Appends a fragment on a line of its own; keeps the newest kTextLimit bytes, cut at a character.
  void push_text(std::string_view fragment);
  // Whether the session ran into a spent usage window or a rate limit.
  bool hit_rate_limit() const;

  std::optional<uint64_t> num_turns;
  std::optional<double> total_cost_usd;
  std::optional<int64_t> resets_at;  // Unix seconds
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> rate_limit_status;
  bool is_error = false;
};

}  // namespace qv::gateway
