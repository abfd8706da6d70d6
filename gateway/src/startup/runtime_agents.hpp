#pragma once
// The runtime agents declared in the configuration's `[[agents.list]]`, each made ready to answer
// with its own model adapter, tool registry and system prompt over the gateway's shared memory,
// embedding and cost services.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/runtime/agent_runtime.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

class LlmAdapterFactory;

struct BuiltRuntimeAgents {
  RuntimeAgents agents;
  std::size_t plugin_count = 0;  // plug-in tools registered over all agents
};

// The key held under a key variable, as the key resolver answers it ("" when none).
using ModelKeyLookup = std::function<std::string(std::string_view key_env)>;

// For each entry, in file order: its model alias (the entry's, else `agents.defaults.model`) read
// through `[llm.models]` (else the default provider with the alias as model), routed like a task
// without kind, its key looked up and its adapter chosen by `build_llm_client`; working folder the
// entry's workspace, else "."; system prompt the whole `persona_path` file when the entry names one
// (none when it cannot be read), else the workspace's persona when not blank. A later entry with
// the same id replaces an earlier one. Fails only when the state holds no world.
Result<BuiltRuntimeAgents> build_runtime_agents(const config::AppConfig& config, const ServerState& state,
                                                const LlmAdapterFactory& adapters, const ModelKeyLookup& key_for);

}  // namespace qv::gateway
