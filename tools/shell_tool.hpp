#pragma once
// The "shell" tool: one command line run by `sh -lc` on this host, after two layers of checks — the
// tool's own deny and allow lists, then a ShellPolicy (capability, hard-deny and approval patterns,
// allowed working-directory roots) that a call's `_policy` may narrow for that call.
//
// The command runs with a scrubbed environment (never the gateway's secrets), in its own process
// group, and is killed with its group on time-out or when the call is abandoned.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/capabilities.hpp"
#include "tools/tool.hpp"

namespace qv::tools {

struct ShellPolicy {
  // Capabilities a command may request. Empty: every capability, unless `strict`.
  std::vector<CapabilityId> allowed_capabilities{};
  // A command containing one of these is privileged and needs a person's approval.
  std::vector<std::string> approval_required_patterns{};
  // A command containing one of these is refused outright.
  std::vector<std::string> hard_deny_patterns{};
  // Directories a command may run under. Each must resolve; a directory under none of them is
  // refused when `strict` is set.
  std::vector<std::string> allowed_cwd_roots{};
  bool strict = false;

  bool operator==(const ShellPolicy&) const = default;
};

// The `_policy` argument of one call. A non-empty list replaces the configured one for that call.
struct ShellPolicyOverride {
  std::optional<std::string> working_dir{};
  std::vector<CapabilityId> allowed_capabilities{};
  std::vector<std::string> approval_required_patterns{};
  std::vector<std::string> hard_deny_patterns{};
  std::vector<std::string> allowed_cwd_roots{};
};

// A `_policy` value as an override: an object with the keys "workingDir", "allowedCapabilities",
// "approvalRequiredPatterns", "hardDenyPatterns", "allowedCwdRoots", or an array of up to five values
// in that order. Anything unreadable (wrong types, a null list, an unknown capability, a sixth array
// value, any other JSON value) answers nothing.
std::optional<ShellPolicyOverride> read_shell_policy_override(const Json& value);

struct ShellToolConfig {
  // A command containing a non-empty entry is refused with "Command denied by policy".
  std::vector<std::string> denied_command_patterns{};
  // Where a command runs when neither the call nor its `_policy` names a directory.
  std::string working_dir = ".";
  // When present, a command must equal or begin with one of the non-blank entries.
  std::optional<std::vector<std::string>> allowed_commands{};
  // Absent: no policy check runs and `_policy` lists are ignored.
  std::optional<ShellPolicy> policy{};
};

class ShellTool : public Tool {
 public:
  explicit ShellTool(ShellToolConfig config);

  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

  // The configured policy with the non-empty lists of a readable `_policy` in `arguments` put in;
  // none when the tool has no policy.
  std::optional<ShellPolicy> effective_policy(const Json& arguments) const;

 private:
  ShellToolConfig config_;
};

// Nothing when the command may run in `canonical_dir` under `policy`, else the refusal. In this order:
// the requested capability, hard-deny patterns, approval patterns (SHELL_NEEDS_HUMAN_APPROVAL, the
// code that stops a run for a person), the allowed roots.
std::optional<ToolResult> check_shell_policy(const ShellPolicy& policy, CapabilityId capability,
                                             std::string_view command,
                                             const std::filesystem::path& canonical_dir);

}  // namespace qv::tools
