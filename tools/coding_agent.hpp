#pragma once
// Coding-agent programs (claude, codex, opencode, cursor-agent) on this host: the one search every
// caller that starts one of them, or reports whether it is there, goes through, and the
// "coding_agent" tool that hands a coding task to one of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "tools/claude_permissions.hpp"
#include "tools/tool.hpp"

namespace qv::tools {

namespace coding_agent {

// Where `name` is installed. A name with '/' is taken as a path and nothing else is tried; otherwise
// each PATH entry in order (an empty entry means the current folder), then "$HOME/.local/bin" when
// HOME is set, then /usr/local/bin and /opt/homebrew/bin. The first existing regular file wins
// (a link counts when it leads to one; execute permission plays no part); none: nothing.
std::optional<std::filesystem::path> locate_program(std::string_view name);

// What to start for `name`: the name itself when it holds '/', else the located path, else the bare
// name (the system's own search then decides).
std::string resolve_program(std::string_view name);

struct Invocation {
  std::string program;
  std::vector<std::string> args;
  // What the program reads on standard input; absent: nothing.
  std::optional<std::string> stdin_text;
};

// The non-interactive command line of one run of `kind` with `prompt`, unchanged. claude and codex
// read the prompt from standard input (no argument size limit, never taken for an option); opencode
// and cursor-agent get it as the last argument after "--"; an unknown kind gets the prompt alone.
// claude's permission arguments are decided by `unattended_claude_permission_args` (`root`,
// `as_root`), whose error this answers when as root nothing usable is configured.
// codex works in its workspace-write sandbox, which keeps a repository's ".git" read-only; with
// `own_git_dir` (see `has_own_git_dir`) the ".git" of the folder it starts in, and nothing else, is
// made writable as well ("--add-dir .git"), so that the run can commit its work there.
Result<Invocation> build_invocation(std::string_view kind, std::string_view prompt,
                                    const ClaudeRootPermissions& root, bool as_root, bool own_git_dir);

// Whether the opened `folder` holds a repository's own git folder: a ".git" there that is a folder
// itself. A link (it could lead anywhere) or a file (a linked worktree, whose history lives in
// another repository's folder) does not count.
bool has_own_git_dir(const FileDescriptor& folder);

// Whether the command line of `kind` switches off the program's own permission checks (claude's
// "--dangerously-skip-permissions", codex's "--approve-for-me"): such a run acts on the machine
// with nobody asked.
bool skips_permission_checks(std::string_view kind);

// The environment a run of `kind` gets: the scrubbed base and the program's own settings and
// provider key ("CLAUDE_*" and "ANTHROPIC_*" for claude, …), never another program's key or the
// gateway's secrets.
std::vector<std::string> program_environment(std::string_view kind);

// A policy refusal with a "CODING_AGENT_" code.
ToolResult policy_error(std::string_view code, std::string_view message);

}  // namespace coding_agent

struct CodingAgentToolConfig {
  // Where a call runs when it names no "cwd".
  std::string working_dir = ".";
  // A run's directory must lie under one of these; empty allows any directory.
  std::vector<std::string> allowed_cwd_roots{};
  std::vector<std::string> allowed_kinds = {"opencode", "claude", "cursor-agent", "codex"};
  uint64_t default_timeout_secs = 600;
  uint64_t max_timeout_secs = 1800;
  // Lets kinds whose command line switches off the program's permission checks run without a
  // person's approval. Off: such a call answers CODING_AGENT_PERMISSION_BYPASS_NEEDS_HUMAN_APPROVAL.
  // Only callers acting for a person who asked for the run (not an autonomous agent) turn it on.
  bool allow_permission_bypass = false;
  // How a claude run gets its permissions when the gateway runs as root.
  coding_agent::ClaudeRootPermissions claude_root_permissions{};
  // Asking it to stop ends a running program with its whole process group; the call then answers an
  // error result saying so.
  std::stop_token stop{};
};

class CodingAgentTool : public Tool {
 public:
  explicit CodingAgentTool(CodingAgentToolConfig config = {});

  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

 private:
  CodingAgentToolConfig config_;
};

}  // namespace qv::tools
