#pragma once
// What each runtime agent carries besides its model: its host tools, its plug-ins and the policy
// provider that writes its scope's policy into every tool call. The build of the runtime agents asks
// these for every agent it makes; each is the one place to change what an agent is given.

#include <filesystem>
#include <memory>
#include <string>

#include "agents/tool_policy.hpp"
#include "common/result.hpp"
#include "tools/claude_permissions.hpp"
#include "tools/tool.hpp"

namespace qv {
class BlockingPools;
class HttpClient;
}  // namespace qv

namespace qv::gateway {

class ControlState;

// What the tools of every runtime agent share; owned by start-up, which outlives the agents.
struct RuntimeAgentToolContext {
  BlockingPools* pools = nullptr;    // file work of the filesystem tool, plug-in calls; never null
  std::shared_ptr<HttpClient> http;  // the http and web_search tools send through it; never null
  // Whether the coding_agent tool may start a coding agent with its permission checks off without a
  // person's approval (`[agents.defaults] coding_agent_permission_bypass`).
  bool coding_agent_permission_bypass = false;
  // How its claude runs get their permissions when the gateway runs as root.
  tools::coding_agent::ClaudeRootPermissions claude_root_permissions{};
};

// The folder every agent's plug-ins are read from, "~/.quorvessan-world/plugins" with "~" expanded.
std::filesystem::path runtime_agent_plugins_dir();

// Registers an agent's host tools, confined to `workspace`, in this order: filesystem, http, system,
// shell, browser, coding_agent, then web_search when the environment configures a search service.
void register_runtime_agent_tools(tools::ToolRegistry& registry, const std::string& workspace,
                                  const RuntimeAgentToolContext& context);

// Makes one agent's own plug-in host (64 MiB of memory, a fuel budget of 10,000,000, no file reading,
// no HTTP requests) and registers the plug-ins of `folder` into `registry`. The outer error means
// the host could not be made, which ends the whole build; the inner one is a registration failure,
// after which the agent keeps its host tools. A folder that does not exist holds no plug-ins.
Result<Status> register_runtime_agent_plugins(tools::ToolRegistry& registry,
                                              const std::filesystem::path& folder,
                                              const RuntimeAgentToolContext& context);

// The provider that rewrites every tool call of an agent from the scope its message names, reading
// the world afresh at each call; a `_policy` the model wrote never reaches a tool.
std::shared_ptr<agents::ToolPolicyProvider> make_runtime_agent_tool_policy(
    std::shared_ptr<ControlState> world);

}  // namespace qv::gateway
