/*
 * Decides what a task may touch and builds the tools that fit. The task, its agent and its entity
 * give an execution context or a refusal in words; the context is reduced to a plan of workspace,
 * capabilities and roots; and the registry is filled from that plan and the services passed in.
 * The remaining functions describe the registered tools to a model, name what a tool call acts on,
 * and resolve routing and mode settings.
 */
#include "gateway/src/agent/execution_scope.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/text.hpp"
#include "tools/browser_tool.hpp"
#include "tools/filesystem_tool.hpp"
#include "tools/http_tool.hpp"
#include "tools/shell_tool.hpp"
#include "tools/web_search_tool.hpp"

namespace qv::gateway {

// The string alternative is the reason for a refusal. A task without an entity gets a context
// keyed by its own id, and the agent's group is not looked at. For an entity, an empty group list
// admits every group.
std::variant<ExecutionContext, std::string> build_execution_context(const Task& task, const Agent& agent,
                                                                    const std::optional<Entity>& entity) {
  if (!task.entity_id) return task_principal_execution_context(task.id);
  if (!entity) return fmt::format("task {} references missing entity '{}'", task.id, *task.entity_id);
  const auto& groups = entity->allowed_agent_groups;
  if (!groups.empty() && std::find(groups.begin(), groups.end(), agent.groupId) == groups.end()) {
    return fmt::format("agent group '{}' is not allowed for entity '{}'", agent.groupId, *task.entity_id);
  }
  ExecutionContext ctx = entity_execution_context(*entity, kReasonTaskEntityId);
  // The context names the task's entity as the task wrote it.
  ctx.scope.scope_id = *task.entity_id;
  ctx.entity_id = *task.entity_id;
  return ctx;
}

ScopedToolPlan plan_scoped_tools(const ExecutionContext& context) {
  ScopedToolPlan plan;
  if (context.effective_workspace) {
    // Blanks around the path are trimmed and a relative path is refused: " /srv/a " gives
    // "/srv/a", while "work/a" leaves the plan without a workspace.
    std::string w(trim_ascii(*context.effective_workspace));
    if (!w.empty() && std::filesystem::path(w).is_absolute()) plan.workspace = std::move(w);
  }
  if (!plan.workspace) return plan;
  plan.capabilities = context.allowed_capabilities;
  // An empty list means the default set, not a ban on everything. HttpFetch is not in that set, so
  // the http tool has to be granted by name.
  if (plan.capabilities.empty()) {
    plan.capabilities = {CapabilityId::FsRead, CapabilityId::FsWrite, CapabilityId::ShellExecSafe};
  }
  plan.roots = context.allowed_resource_roots;
  if (plan.roots.empty()) plan.roots = {*plan.workspace};
  // Both are planned whatever the capabilities say. A context that grants HttpFetch alone still
  // gets them, and the capability list handed to their policies carries the limit.
  plan.filesystem = true;
  plan.shell = true;
  plan.http = std::find(plan.capabilities.begin(), plan.capabilities.end(), CapabilityId::HttpFetch) !=
              plan.capabilities.end();
  return plan;
}

// Web search is added outside the plan, so a context with no usable workspace can still end up
// with that tool.
std::unique_ptr<tools::ToolRegistry> build_scoped_tool_registry(const ExecutionContext& context,
                                                                const ScopedToolServices& services) {
  auto registry = std::make_unique<tools::ToolRegistry>();
  const ScopedToolPlan plan = plan_scoped_tools(context);
  // The local tools are planned only with a workspace; asking for it here keeps that true whatever
  // the plan grows into.
  if (plan.filesystem && plan.workspace && services.files) {
    // With no files service this tool is left out, while the shell below is registered all the
    // same.
    tools::FileSystemToolConfig files;
    files.workspace_root = *plan.workspace;
    files.policy = tools::FileSystemPolicy{.allowed_capabilities = plan.capabilities,
                                           .read_roots = plan.roots,
                                           .write_roots = plan.roots,
                                           .list_roots = plan.roots,
                                           .search_roots = plan.roots,
                                           .strict = true};
    registry->register_tool(std::make_unique<tools::FileSystemTool>(std::move(files), *services.files));
  }
  if (plan.shell && plan.workspace) {
    tools::ShellToolConfig shell;
    shell.denied_command_patterns = {"rm -rf /"};
    // Commands start in the workspace, but the policy's directories come from the plan's roots.
    // The two match when the context names no roots of its own.
    shell.working_dir = *plan.workspace;
    shell.policy = tools::ShellPolicy{.allowed_capabilities = plan.capabilities,
                                      .approval_required_patterns = {"sudo", "chmod 777", "chown "},
                                      .hard_deny_patterns = {"rm -rf /"},
                                      .allowed_cwd_roots = plan.roots,
                                      .strict = true};
    registry->register_tool(std::make_unique<tools::ShellTool>(std::move(shell)));
  }
  if (plan.http) {
    tools::HttpToolConfig http;
    http.denied_domains = {"localhost", "127.0.0.1"};
    http.client = services.http;
    registry->register_tool(std::make_unique<tools::HttpTool>(std::move(http)));
    // The browser reaches the network as the http tool does, so it comes with the same grant.
    tools::BrowserToolOptions browser;
    browser.denied_domains = {"localhost", "127.0.0.1"};
    browser.file_roots = {plan.roots.begin(), plan.roots.end()};
    registry->register_tool(std::make_unique<tools::BrowserTool>(std::move(browser)));
  }
  tools::WebSearchToolConfig search;
  search.client = services.http;
  // from_env may give no tool, and the registry then goes without web search.
  if (auto tool = tools::WebSearchTool::from_env(std::move(search))) registry->register_tool(std::move(tool));
  return registry;
}

// An empty list becomes no value, so a caller has one test for having no tools to offer.
std::optional<std::vector<llm::ToolDefinition>> tool_definitions(const tools::ToolRegistry& registry) {
  auto defs = llm::tool_definitions_from_json(registry.list_definitions());
  if (defs.empty()) return std::nullopt;
  return defs;
}

// For the shell, a string cwd wins over the command: cwd "/srv/a" with command "ls" gives
// "shell:/srv/a", and without the cwd it is "shell:ls". A filesystem or shell call lacking these
// strings has no target, while any other tool is named by itself.
std::optional<std::string> tool_target(std::string_view tool_name, const Json& arguments) {
  auto string_arg = [&](const char* key) -> const std::string* {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return nullptr;
    // Points into the arguments without copying, so it is good only while they live.
    return it->get_ptr<const std::string*>();
  };
  if (tool_name == "filesystem") {
    if (const auto* p = string_arg("path")) return "filesystem:" + *p;
    return std::nullopt;
  }
  if (tool_name == "shell") {
    if (const auto* c = string_arg("cwd")) return "shell:" + *c;
    if (const auto* c = string_arg("command")) return "shell:" + *c;
    return std::nullopt;
  }
  return std::string(tool_name);
}

// Merges field by field when both entries exist; otherwise the one present is returned whole. A
// base with provider "a" and model "m" under an override with only model "n" gives "a" and "n".
std::optional<config::TaskKindRoutingEntry> merge_task_kind_routing_entry(
    const std::optional<config::TaskKindRoutingEntry>& base,
    const std::optional<config::TaskKindRoutingEntry>& override_entry) {
  if (!base) return override_entry;
  if (!override_entry) return base;
  config::TaskKindRoutingEntry out = *base;
  auto take = [](auto& into, const auto& from) {
    // An unset override field leaves the base value alone, so an override can replace a setting
    // but not clear it. A list such as fallback_tiers is replaced whole, not extended.
    if (from) into = from;
  };
  take(out.director_id, override_entry->director_id);
  take(out.provider, override_entry->provider);
  take(out.model, override_entry->model);
  take(out.mode, override_entry->mode);
  take(out.generation_tier, override_entry->generation_tier);
  take(out.review_tier, override_entry->review_tier);
  take(out.fallback_tiers, override_entry->fallback_tiers);
  return out;
}

// An unknown mode name gives the same empty answer as no mode, so a caller cannot tell a misspelt
// name from an absent one.
std::optional<config::ModePreset> mode_preset(const config::AppConfig& config,
                                              const std::optional<std::string>& mode) {
  if (!mode) return std::nullopt;
  auto it = config.modes.find(*mode);
  if (it == config.modes.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::gateway
