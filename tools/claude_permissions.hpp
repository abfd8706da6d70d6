#pragma once
// How an unattended run of the `claude` program (task executor, mission beats, resumed sessions, the
// critic, the coding_agent tool) gets its permissions. Normally it runs with the program's permission
// checks off; the program refuses that to root, so a gateway running as root uses the non-bypass
// mode its operator configured, or does not start the run at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::tools::coding_agent {

// [agents.defaults] claude_root_permission_mode and claude_root_allowed_tools.
struct ClaudeRootPermissions {
  std::optional<std::string> permission_mode;  // passed as --permission-mode
  std::vector<std::string> allowed_tools;      // passed as --allowedTools, one comma-separated list
  bool operator==(const ClaudeRootPermissions&) const = default;
};

inline constexpr std::string_view kRootModeSetting = "[agents.defaults] claude_root_permission_mode";

// Whether this process runs with the effective user id 0.
bool running_as_root();

// The permission arguments of an unattended `claude` run: "--dangerously-skip-permissions" when not
// `as_root`; as root the configured mode (and the allowed tools when any). Fails, naming the
// setting, when as root no usable mode is configured (none, blank, an unknown one, or the bypass
// mode itself, which the program refuses to root as well).
Result<std::vector<std::string>> unattended_claude_permission_args(const ClaudeRootPermissions& settings,
                                                                   bool as_root);

// Why unattended `claude` runs cannot work on this host, or nothing when they can: the warning the
// start-up check logs.
std::optional<std::string> unattended_claude_problem(const ClaudeRootPermissions& settings, bool as_root);

}  // namespace qv::tools::coding_agent
