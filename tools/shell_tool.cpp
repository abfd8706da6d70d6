#include "tools/shell_tool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/unicode.hpp"
#include "tools/host_process.hpp"

namespace qv::tools {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDefaultTimeoutSecs = 30;
constexpr uint64_t kMaxTimeoutSecs = 300;

bool contains_any(std::string_view command, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    return !p.empty() && command.find(p) != std::string_view::npos;
  });
}

ToolResult plain_error(std::string text) {
  return ToolResult{.tool_call_id = {}, .output = std::move(text), .is_error = true};
}

uint64_t timeout_secs(const Json& arguments) {
  const auto it = arguments.find("timeout_secs");
  if (it == arguments.end()) return kDefaultTimeoutSecs;
  if (it->is_number_unsigned()) return std::min(it->get<uint64_t>(), kMaxTimeoutSecs);
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return std::min(static_cast<uint64_t>(it->get<int64_t>()), kMaxTimeoutSecs);
  }
  return kDefaultTimeoutSecs;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<ToolResult> check_shell_policy(const ShellPolicy& policy, CapabilityId capability,
                                             std::string_view command, const fs::path& canonical_dir) {
  // The capability judged here is the one the call asked for. A command that names a privileged
  // action (an approval pattern) is not judged by what it claims to be: it stops below for a person,
  // whatever capability it declared, so declaring "safe" cannot let it run and a narrower capability
  // list cannot turn that stop into a plain refusal.
  const auto& allowed = policy.allowed_capabilities;
  const bool listed = std::find(allowed.begin(), allowed.end(), capability) != allowed.end();
  if ((!allowed.empty() && !listed) || (allowed.empty() && policy.strict)) {
    return policy_denied("SHELL_CAPABILITY_DENIED",
                         fmt::format("capability '{}' is not allowed for this shell context", capability));
  }
  if (contains_any(command, policy.hard_deny_patterns)) {
    return policy_denied("SHELL_RISK_HARD_DENY", "command matches a hard-deny shell risk pattern");
  }
  if (contains_any(command, policy.approval_required_patterns)) {
    return policy_denied("SHELL_NEEDS_HUMAN_APPROVAL",
                         "command matches approval-required shell risk pattern");
  }
  if (policy.allowed_cwd_roots.empty()) return std::nullopt;
  for (const auto& root : policy.allowed_cwd_roots) {
    auto resolved = canonical_directory(root);
    if (!resolved)
      return policy_denied("SHELL_POLICY_ROOT_INVALID", "configured cwd root is invalid: " + root);
    if (path_within(canonical_dir, *resolved)) return std::nullopt;
  }
  if (!policy.strict) return std::nullopt;
  return policy_denied("SHELL_CWD_NOT_ALLOWED",
                       fmt::format("cwd '{}' is outside allowed roots", canonical_dir.string()));
}

ShellTool::ShellTool(ShellToolConfig config) : config_(std::move(config)) {}

std::string ShellTool::name() const {
  return "shell";
}

std::string ShellTool::description() const {
  return "Execute shell commands on the host system";
}

Json ShellTool::parameters_schema() const {
  Json command = {{"type", "string"}, {"description", "The shell command to execute"}};
  Json timeout = {{"type", "integer"}, {"description", "Timeout in seconds"}, {"default", 30}};
  Json cwd = {{"type", "string"}, {"description", "Optional working directory override"}};
  Json capability = {
      {"type", "string"}, {"description", "Requested shell capability"}, {"default", "shell.exec.safe"}};
  Json properties = Json::object();
  properties["command"] = std::move(command);
  properties["timeout_secs"] = std::move(timeout);
  properties["cwd"] = std::move(cwd);
  properties["capability"] = std::move(capability);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"command"});
  return schema;
}

std::optional<ShellPolicy> ShellTool::effective_policy(const Json& arguments) const {
  if (!config_.policy) return std::nullopt;
  ShellPolicy policy = *config_.policy;
  const Json* raw = member(arguments, "_policy");
  if (!raw) return policy;
  auto over = read_shell_policy_override(*raw);
  if (!over) return policy;
  if (!over->allowed_capabilities.empty())
    policy.allowed_capabilities = std::move(over->allowed_capabilities);
  if (!over->approval_required_patterns.empty()) {
    policy.approval_required_patterns = std::move(over->approval_required_patterns);
  }
  if (!over->hard_deny_patterns.empty()) policy.hard_deny_patterns = std::move(over->hard_deny_patterns);
  if (!over->allowed_cwd_roots.empty()) policy.allowed_cwd_roots = std::move(over->allowed_cwd_roots);
  return policy;
}

boost::asio::awaitable<Result<ToolResult>> ShellTool::execute(Json arguments) const {
  const Json* command_value = member(arguments, "command");
  if (!command_value || !command_value->is_string()) {
    co_return fail("shell tool missing required `command` string");
  }
  const std::string command(trim_unicode(command_value->get_ref<const std::string&>()));

  const Json* capability_value = member(arguments, "capability");
  const std::string requested = capability_value && capability_value->is_string()
                                    ? capability_value->get<std::string>()
                                    : "shell.exec.safe";
  auto capability = parse_capability(requested);
  if (!capability) co_return policy_denied("SHELL_CAPABILITY_INVALID", capability.error().message());

  const Json* cwd_value = member(arguments, "cwd");
  std::optional<std::string> cwd_argument;
  if (cwd_value && cwd_value->is_string()) cwd_argument = cwd_value->get<std::string>();

  const uint64_t timeout = timeout_secs(arguments);

  if (command.empty()) co_return plain_error("Empty command");
  if (contains_any(command, config_.denied_command_patterns))
    co_return plain_error("Command denied by policy");
  if (config_.allowed_commands) {
    const bool admitted = std::any_of(config_.allowed_commands->begin(), config_.allowed_commands->end(),
                                      [&](const std::string& entry) {
                                        const std::string_view prefix = trim_unicode(entry);
                                        return !prefix.empty() && command.starts_with(prefix);
                                      });
    if (!admitted) co_return plain_error("Command not in allow list");
  }

  std::string directory = config_.working_dir;
  if (cwd_argument) {
    directory = *cwd_argument;
  } else if (const Json* raw = member(arguments, "_policy")) {
    if (auto over = read_shell_policy_override(*raw); over && over->working_dir)
      directory = *over->working_dir;
  }
  auto canonical = canonical_directory(directory);
  if (!canonical) co_return policy_denied("SHELL_CWD_INVALID", canonical.error());

  if (auto policy = effective_policy(arguments)) {
    if (auto refusal = check_shell_policy(*policy, *capability, command, *canonical))
      co_return std::move(*refusal);
  }

  // The command starts in the folder the policy judged, opened now: a link swapped in afterwards
  // leads nowhere.
  auto opened = open_folder_exactly(*canonical);
  if (!opened) co_return policy_denied("SHELL_CWD_INVALID", opened.error().joined());
  ProcessOptions run;
  run.program = "sh";
  run.args = {"-lc", command};
  run.env = scrubbed_environment({"LOGNAME", "LC_*", "TZ"});
  run.cwd_dir = std::move(*opened);
  run.timeout = std::chrono::seconds(timeout);
  run.sealed.emplace();
  auto finished = co_await run_process(std::move(run));
  if (!finished) co_return fail(std::move(finished.error()));
  if (finished->end == ProcessEnd::TimedOut || finished->end == ProcessEnd::IdleTimedOut) {
    co_return plain_error(fmt::format("Command timed out after {}s", timeout));
  }
  co_return ToolResult{.tool_call_id = {},
                       .output = combined_output(finished->out, finished->err),
                       .is_error = !finished->success()};
}

}  // namespace qv::tools
