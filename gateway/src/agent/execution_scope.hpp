#pragma once
// What one in-process run of a task may touch and use: its resolved execution context, the tools
// confined to that context, the target text of a tool call, and the routing entry of its task kind.
// Pure functions over copies the run took from the world: nothing here locks, logs or writes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/capabilities.hpp"
#include "common/json/value.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/entity_runtime_context.hpp"
#include "gateway/src/state/organisation.hpp"
#include "gateway/src/state/task.hpp"
#include "llm/provider.hpp"
#include "tools/tool.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway {

// The context of the run of `task` by `agent`. A task without entity gets the principal context
// ("task:<id>"); `entity` is the world's entity of that id, when it holds one. Errors:
// "task {} references missing entity '{}'" and "agent group '{}' is not allowed for entity '{}'"
// (group ids compared byte for byte; an empty allowed list admits every group).
std::variant<ExecutionContext, std::string> build_execution_context(const Task& task, const Agent& agent,
                                                                    const std::optional<Entity>& entity);

// What the scoped registry of a context holds, before any tool is built.
struct ScopedToolPlan {
  // The trimmed, absolute `effectiveWorkspace`; none when it is missing, blank or relative, and then
  // no local tool (filesystem, shell, http) is planned.
  std::optional<std::string> workspace;
  // The context's capabilities, or fs.read, fs.write, shell.exec.safe when it grants none.
  std::vector<CapabilityId> capabilities;
  // The context's resource roots, or [workspace] when it has none.
  std::vector<std::string> roots;
  bool filesystem = false;
  bool shell = false;
  // Only when the capabilities hold http.fetch.
  bool http = false;
};

ScopedToolPlan plan_scoped_tools(const ExecutionContext& context);

// What the scoped tools share with the rest of the gateway.
struct ScopedToolServices {
  boost::asio::thread_pool* files = nullptr;  // the filesystem tool's file work; none: no filesystem tool
  std::shared_ptr<HttpClient> http;           // the http and web_search tools' client; none: their own
};

// The tools of a run confined to `context`, in the order filesystem, shell, http and browser (with
// http.fetch), then web search (when the environment configures a search service). The caller owns
// the registry.
std::unique_ptr<tools::ToolRegistry> build_scoped_tool_registry(const ExecutionContext& context,
                                                                const ScopedToolServices& services);

// The registry's tools as model definitions, in registration order; none for an empty registry so
// that the request carries no tool list at all.
std::optional<std::vector<llm::ToolDefinition>> tool_definitions(const tools::ToolRegistry& registry);

// What a call acts on, for the audit trail: "filesystem:<path>", "shell:<cwd>" (else
// "shell:<command>"), none when those arguments are not strings; any other tool: its name.
std::optional<std::string> tool_target(std::string_view tool_name, const Json& arguments);

// `base` field by field under `override_entry`: a value present in the override wins, even empty.
std::optional<config::TaskKindRoutingEntry> merge_task_kind_routing_entry(
    const std::optional<config::TaskKindRoutingEntry>& base,
    const std::optional<config::TaskKindRoutingEntry>& override_entry);

// The preset named `mode` in the configuration's modes (exact key); none for no mode or an unknown one.
std::optional<config::ModePreset> mode_preset(const config::AppConfig& config,
                                              const std::optional<std::string>& mode);

}  // namespace qv::gateway
