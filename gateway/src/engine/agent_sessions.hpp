#pragma once
// The two sides of a session of the `claude` coding agent that the gateway owns: the argument list it
// is started with, and the reading of the line-delimited JSON it writes back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/files.hpp"
#include "common/result.hpp"
#include "tools/claude_permissions.hpp"

namespace qv::gateway {

// Which permission argument the program gets. Entity runs let the user choose; everything else runs
// unattended: with permission checks off, or as root with the mode the operator configured (see
// tools/claude_permissions.hpp).
// ReadOnly is for looking at a folder nobody vouches for (an import analysis, a review): the
// program may only read and search files inside its working folder, every other tool is refused
// without a prompt (no one is there to answer one), and nothing the folder carries is run: neither
// its settings (hooks, plugins, helper commands), nor its MCP servers, nor its commands or skills.
enum class PermissionMode : uint8_t { SkipPermissions, AcceptEdits, Default, ReadOnly };

// The only tools a ReadOnly session has, and those it is refused outright should a name slip in.
// No shell: any command the program may run can be turned into a write (`git log --output=FILE`).
inline constexpr std::string_view kReadOnlyTools = "Read,Glob,Grep";
inline constexpr std::string_view kReadOnlyDisallowedTools =
    "Bash,Edit,MultiEdit,Write,NotebookEdit,WebFetch,WebSearch,Task";

// "acceptEdits" and "accept-edits" are AcceptEdits, "default" is Default, "bypassPermissions" and
// no value skip; any other word is none, for the caller to refuse: a misspelt mode must not run
// with every check skipped.
std::optional<PermissionMode> permission_mode_from_request(const std::optional<std::string>& value);
// The refusal's reason for a mode outside that list.
inline constexpr std::string_view kPermissionModeWords =
    "permissionMode must be \"bypassPermissions\", \"acceptEdits\" (or \"accept-edits\") or \"default\"";

struct SessionRequest {
  std::string run_id;  // the external agent run; key of the process registry
  std::string prompt;
  std::string cwd;
  // The folder the run was approved in, already opened: the program starts there, wherever `cwd`
  // leads by then. Without it `cwd` is opened when the program starts.
  std::shared_ptr<const FileDescriptor> cwd_dir;
  // The workspace whose host rule the folder must pass; empty: the run record's, else the operator's.
  std::string workspace_id;
  std::optional<std::string> resume_session_id;
  // The id a new session is started under (the program's --session-id, a UUID). The session runner
  // picks it and puts it in the run record before the program starts; never set with a resume,
  // which keeps the id of the session it continues, nor for a session nobody resumes.
  std::optional<std::string> session_id;
  std::optional<std::string> mcp_config_path;
  std::optional<uint32_t> max_turns;
  uint64_t idle_timeout_secs = 0;
  PermissionMode permission_mode = PermissionMode::SkipPermissions;
  // False for one-shot sessions nobody resumes (the critic): the program then leaves no transcript
  // behind.
  bool keep_session = true;
  // Saves the world's durable copies (write_world_through): a restart resumes only a session whose id
  // reached the disk. The session runner awaits it once the session's id is in the run record and
  // before the program starts, so that no moment of the program's life finds the id only in memory,
  // and runs it as a job of its own should the program report another id. Empty: nothing is saved.
  std::function<boost::asio::awaitable<void>()> save_world;
};

// The permission arguments `mode` stands for. SkipPermissions is the unattended mode decided by
// `tools::coding_agent::unattended_claude_permission_args` (its error when as root nothing usable is
// configured).
Result<std::vector<std::string>> session_permission_args(
    PermissionMode mode, const tools::coding_agent::ClaudeRootPermissions& root, bool as_root);

// The browser server's one tool as the program names it: server "browser" of the executor's
// configuration, tool "browser".
inline constexpr std::string_view kBrowserServerTool = "mcp__browser__browser";

// The arguments after the program name, `permission_args` in the permission's place; with an MCP
// configuration and the permission checks on ("--permission-mode"), the browser server's tool is
// added to the allowed tools. The prompt is
// not among them: it goes to the program's standard input, where no size limit of an argument
// applies and nothing in it can be read as an option.
std::vector<std::string> build_session_args(const SessionRequest& request,
                                            const std::vector<std::string>& permission_args);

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
  // A resume the program refused because it holds no conversation under the id: that session never
  // began (its program was ended before it wrote the first turn, which it does before it first asks
  // the model), or its transcript is gone. Nothing of this run was done.
  bool session_not_found = false;
  // The session could not run as set up (the permission settings): running it again changes
  // nothing, so its task is not retried.
  bool not_retryable = false;
};

// The program's `startup_failure_reason` for a resume of a session it holds no conversation for.
inline constexpr std::string_view kResumeTargetNotFound = "resume_target_not_found";

// Folds the program's output lines into what the session produced.
class StreamAccumulator {
 public:
  static constexpr size_t kTextLimit = 65536;

  // One line of standard output, its terminator removed. Never fails: a line that is no JSON is
  // text, unknown kinds and members of the wrong type are skipped.
  void ingest(std::string_view line);
  // Appends a fragment on a line of its own; keeps the newest kTextLimit bytes, cut at a character.
  void push_text(std::string_view fragment);
  // Whether the session ran into a spent usage window or a rate limit: the program's own rate-limit
  // event said "rejected", or the program itself reported an error about a limit. What the model
  // wrote in a normal answer never counts.
  bool hit_rate_limit() const;

  std::optional<uint64_t> num_turns;
  std::optional<double> total_cost_usd;
  std::optional<int64_t> resets_at;  // Unix seconds
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> rate_limit_status;
  // Why the program stopped before its session began, as its result says ("startup_failure_reason").
  std::optional<std::string> startup_failure;
  bool is_error = false;
};

}  // namespace qv::gateway
