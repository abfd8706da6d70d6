/*
 * Turns the operator's root settings into the permission arguments of a `claude` command line, or
 * into an error that names the setting to fix. The caller passes in whether it counts as root, so
 * the choice depends on the inputs alone. The start-up check runs the same builder and keeps just
 * its error, so the two cannot disagree.
 */
#include "tools/claude_permissions.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace qv::tools::coding_agent {

namespace {

// The program's modes that keep its permission checks on ("bypassPermissions" is the bypass).
constexpr std::array<std::string_view, 4> kRootModes = {"acceptEdits", "default", "dontAsk", "plan"};

// Trims each entry and skips blank ones, so no stray comma appears: {" Read ", "", "Edit"} gives
// "Read,Edit".
std::string joined(const std::vector<std::string>& tools) {
  std::string out;
  for (const auto& t : tools) {
    const std::string_view name = trim_unicode(t);
    if (name.empty()) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

bool running_as_root() {
  return ::geteuid() == 0;
}

Result<std::vector<std::string>> unattended_claude_permission_args(const ClaudeRootPermissions& settings,
                                                                   bool as_root) {
  // The settings are not looked at here, so a bad mode goes unreported until the process runs as
  // root.
  if (!as_root) return std::vector<std::string>{"--dangerously-skip-permissions"};
  const std::string_view mode = settings.permission_mode ? trim_unicode(*settings.permission_mode) : "";
  if (mode.empty()) {
    return fail(
        "the gateway runs as root, where `claude` refuses to skip its permission checks, and no permission "
        "mode "
        "for root is configured: set {} (for example \"acceptEdits\") and claude_root_allowed_tools in the "
        "gateway configuration",
        kRootModeSetting);
  }
  bool known = false;
  // The match is exact and case-sensitive: " plan " passes once trimmed, "Plan" does not.
  for (auto m : kRootModes) known = known || m == mode;
  if (!known) {
    return fail(
        "{} is \"{}\", which is not a permission mode `claude` accepts as root (use one of acceptEdits, "
        "default, dontAsk, plan)",
        kRootModeSetting, mode);
  }
  std::vector<std::string> args = {"--permission-mode", std::string(mode)};
  // A list of nothing but blanks joins to an empty text, and then the flag is left out rather than
  // passed without a value.
  if (std::string tools = joined(settings.allowed_tools); !tools.empty()) {
    args.emplace_back("--allowedTools");
    args.push_back(std::move(tools));
  }
  return args;
}

std::optional<std::string> unattended_claude_problem(const ClaudeRootPermissions& settings, bool as_root) {
  auto args = unattended_claude_permission_args(settings, as_root);
  if (args) return std::nullopt;
  return args.error().joined();
}

}  // namespace qv::tools::coding_agent
