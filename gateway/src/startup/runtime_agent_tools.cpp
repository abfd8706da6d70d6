/*
 * Fills one runtime agent's tool registry: one function registers the host tools, a second adds
 * the plug-in tools, and both write into the registry the caller passes in. Tool configurations
 * are built locally and moved into the tools, while the HTTP client and the blocking pools come
 * from the shared context. The pools are a plain pointer, so nothing here keeps them alive. A
 * third function wraps the world in the policy provider for an agent's tool calls.
 */
#include "gateway/src/startup/runtime_agent_tools.hpp"

#include "common/blocking_pools.hpp"
#include "common/http_client.hpp"
#include "gateway/src/agent/tool_arguments.hpp"
#include "gateway/src/config/load.hpp"
#include "plugins/wasm_host.hpp"
#include "tools/browser_tool.hpp"
#include "tools/coding_agent.hpp"
#include "tools/filesystem_tool.hpp"
#include "tools/http_tool.hpp"
#include "tools/shell_tool.hpp"
#include "tools/system_tool.hpp"
#include "tools/wasm_plugin_tool.hpp"
#include "tools/web_search_tool.hpp"

namespace qv::gateway {

std::filesystem::path runtime_agent_plugins_dir() {
  return config::expand_tilde("~/.quorvessan-world/plugins");
}

void register_runtime_agent_tools(tools::ToolRegistry& registry, const std::string& workspace,
                                  const RuntimeAgentToolContext& context) {
  // The workspace is the one root for reading, writing, listing and searching alike, so widening
  // one of them means changing its own list.
  tools::FileSystemToolConfig files;
  files.workspace_root = workspace;
  files.policy = tools::FileSystemPolicy{
      .allowed_capabilities = {CapabilityId::FsRead, CapabilityId::FsWrite},
      .read_roots = {workspace},
      .write_roots = {workspace},
      .list_roots = {workspace},
      .search_roots = {workspace},
      .strict = true,
  };
  // File work gets the io pool, plug-in calls below the cpu pool; `pools` is dereferenced
  // unchecked, so the context must carry it.
  registry.register_tool(std::make_unique<tools::FileSystemTool>(std::move(files), context.pools->io()));

  tools::HttpToolConfig http;
  http.denied_domains = {"localhost", "127.0.0.1"};
  http.client = context.http;
  registry.register_tool(std::make_unique<tools::HttpTool>(std::move(http)));

  registry.register_tool(std::make_unique<tools::SystemTool>());

  tools::ShellToolConfig shell;
  // This pattern also stands in the policy's `hard_deny_patterns`; a change to one list does not
  // reach the other.
  shell.denied_command_patterns = {"rm -rf /"};
  shell.working_dir = workspace;
  shell.policy = tools::ShellPolicy{
      .allowed_capabilities = {CapabilityId::ShellExecSafe, CapabilityId::ShellExecPrivileged},
      .approval_required_patterns = {"sudo", "chmod 777", "chown "},
      .hard_deny_patterns = {"rm -rf /"},
      .allowed_cwd_roots = {workspace},
      .strict = true,
  };
  registry.register_tool(std::make_unique<tools::ShellTool>(std::move(shell)));

  tools::BrowserToolOptions browser;
  browser.denied_domains = {"localhost", "127.0.0.1"};
  browser.file_roots = {workspace};
  registry.register_tool(std::make_unique<tools::BrowserTool>(std::move(browser)));

  tools::CodingAgentToolConfig coding;
  coding.working_dir = workspace;
  coding.allowed_cwd_roots = {workspace};
  coding.allow_permission_bypass = context.coding_agent_permission_bypass;
  coding.claude_root_permissions = context.claude_root_permissions;
  registry.register_tool(std::make_unique<tools::CodingAgentTool>(std::move(coding)));

  tools::WebSearchToolConfig search;
  search.client = context.http;
  // The pointer is tested first, so the registry is not handed a null tool when `from_env` gives
  // none.
  if (auto tool = tools::WebSearchTool::from_env(std::move(search))) registry.register_tool(std::move(tool));
}

Result<Status> register_runtime_agent_plugins(tools::ToolRegistry& registry,
                                              const std::filesystem::path& folder,
                                              const RuntimeAgentToolContext& context) {
  const plugins::WasmHostConfig sandbox{.max_memory_bytes = 67'108'864,
                                        .fuel = 10'000'000,
                                        .allow_read_file = false,
                                        .allow_http_request = false};
  std::error_code ec;
  // The `error_code` form does not throw; a path that cannot be examined reads as absent and ends
  // in success with nothing registered.
  if (!std::filesystem::exists(folder, ec)) return Status{};
  auto added = tools::register_sandboxed_plugins(registry, sandbox, folder, context.pools->cpu());
  if (!added) return fail(std::move(added.error()));
  // Wrapped as a value, this failure leaves the outer result good, so the caller can log it and go
  // on.
  if (!*added) return Status(tl::unexpected(std::move(added->error())));
  return Status{};
}

std::shared_ptr<agents::ToolPolicyProvider> make_runtime_agent_tool_policy(
    std::shared_ptr<ControlState> world) {
  return std::make_shared<GatewayToolPolicyProvider>(std::move(world));
}

}  // namespace qv::gateway
