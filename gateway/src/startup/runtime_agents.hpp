#pragma once
// The runtime agents declared in the configuration's `[[agents.list]]`, each made ready to answer
// with its own model adapter, tool registry and system prompt over the gateway's shared memory,
// embedding and cost services.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/runtime/agent_runtime.hpp"
#include "gateway/src/startup/runtime_agent_tools.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

class LlmAdapterFactory;

struct BuiltRuntimeAgents {
  RuntimeAgents agents;
  std::size_t plugin_count = 0;  // plug-in tools registered over all agents
};

// The key held under a key variable, as the key resolver answers it ("" when none).
using ModelKeyLookup = std::function<std::string(std::string_view key_env)>;

// What the build gives each agent besides its model.
struct RuntimeAgentEquipment {
  // Each absent hook leaves its part out (tests hand in their own).
  std::function<void(tools::ToolRegistry&, const std::string& workspace)> register_tools;
  std::function<Result<Status>(tools::ToolRegistry&, const std::filesystem::path& folder)> register_plugins;
  std::function<std::shared_ptr<agents::ToolPolicyProvider>(std::shared_ptr<ControlState>)> tool_policy =
      make_runtime_agent_tool_policy;
  // Where plug-ins are read from; empty: `runtime_agent_plugins_dir()`.
  std::filesystem::path plugins_dir{};
};

// The gateway's own equipment: the host tools and plug-ins of `runtime_agent_tools.hpp` over `context`.
RuntimeAgentEquipment runtime_agent_equipment(RuntimeAgentToolContext context);

// For each entry, in file order: its model alias (the entry's, else `agents.defaults.model`) read
// through `[llm.models]` (else the default provider with the alias as model), routed like a task
// without kind, its key looked up and its adapter chosen by `build_llm_client`; working folder the
// entry's workspace, else "."; its host tools registered for that folder, then, when
// `[plugins] wasm_sandbox` is on, its plug-ins (their number added to `plugin_count`; a failed
// registration is logged and leaves the host tools); the world's tool policy provider, the state's
// embedding provider and cost tracking (with one shared price table) when present; system prompt
// the whole `persona_path` file when the entry names one (none when it cannot be read), else the
// workspace's persona when not blank. A later entry with the same id replaces an earlier one.
// Fails when the state holds no world or an agent's plug-in host cannot be made.
Result<BuiltRuntimeAgents> build_runtime_agents(const config::AppConfig& config, const ServerState& state,
                                                const LlmAdapterFactory& adapters,
                                                const ModelKeyLookup& key_for,
                                                const RuntimeAgentEquipment& equipment = {});

}  // namespace qv::gateway
