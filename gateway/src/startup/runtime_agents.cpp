/*
 * Builds the configured runtime agents one after another and returns them by id, with a count of
 * their plug-in tools. For each entry the model alias is resolved to a route and key, a fresh tool
 * registry is filled through the equipment's hooks, and the agent is created over the state's
 * shared services. The system prompt comes last, from a persona file or the workspace. The state
 * must already carry its world, memory, embedding provider and cost tracker, since they are read
 * here while the agents are made.
 */
#include "gateway/src/startup/runtime_agents.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/agent.hpp"
#include "agents/persona.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/config/routing.hpp"
#include "llm/price_table.hpp"
#include "tools/tool.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

// The whole file, unchanged, when it is a regular file holding UTF-8 text; none otherwise.
std::optional<std::string> read_persona_file(const fs::path& path) {
  std::error_code ec;
  // A folder, a missing path or one that cannot be examined all end here without an exception.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // `bad()` catches a read that broke off, so a partial text is not taken for the whole prompt;
  // reaching the end of the file does not set it.
  if (in.bad() || !qv::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> system_prompt_for(const config::AgentListEntry& entry,
                                             const std::string& workspace) {
  // A named persona file is final: if it cannot be read the agent has no prompt, and the workspace
  // is not tried instead.
  if (entry.persona_path) return read_persona_file(*entry.persona_path);
  std::error_code ec;
  if (!fs::is_directory(workspace, ec)) return std::nullopt;
  std::string prompt = agents::Persona::load_from_workspace(workspace).system_prompt();
  // The trimmed text serves only for the blank test; the prompt is returned with its whitespace
  // intact.
  if (qv::trim_unicode(prompt).empty()) return std::nullopt;
  return prompt;
}

}  // namespace

Result<BuiltRuntimeAgents> build_runtime_agents(const config::AppConfig& config, const ServerState& state,
                                                const LlmAdapterFactory& adapters,
                                                const ModelKeyLookup& key_for,
                                                const RuntimeAgentEquipment& equipment) {
  static const auto log = qv::logger("quorvessan_world::runtime_agents");
  if (!state.control_state) return fail("control_state should be attached before runtime agent build");

  BuiltRuntimeAgents built;
  const auto cost_calculator = std::make_shared<const llm::CostCalculator>();
  const fs::path plugins_dir =
      equipment.plugins_dir.empty() ? runtime_agent_plugins_dir() : equipment.plugins_dir;
  for (const auto& entry : config.agent_list) {
    const std::string alias = entry.model.value_or(config.agent_default_model);
    std::string provider = config.llm_provider;
    std::string model = alias;
    // With alias "fast" listed as provider "p" and model "m", the route is asked for "p" and "m";
    // unlisted, it is asked for the default provider and a model called "fast".
    if (auto found = config.llm_models.find(alias); found != config.llm_models.end()) {
      provider = found->second.provider;
      model = found->second.model;
    }
    const auto route = config::resolve_llm_for_task(config, std::nullopt, provider, model);
    const std::string key = key_for ? key_for(route.api_key_env) : std::string();
    const std::string workspace = entry.workspace.value_or(".");

    auto tools = std::make_shared<tools::ToolRegistry>();
    if (equipment.register_tools) equipment.register_tools(*tools, workspace);
    if (config.wasm_sandbox && equipment.register_plugins) {
      // The plug-in count is the growth of the registry, not a number the hook reports: 7
      // definitions before and 9 after add 2. Tools added before a failed registration are
      // therefore counted too.
      const std::size_t before = tools->list_definitions().size();
      auto registered = equipment.register_plugins(*tools, plugins_dir);
      // Two layers are checked: the outer error ends the build for all agents, the inner one is
      // only logged.
      if (!registered)
        return fail(std::move(registered.error()).context(fmt::format("plug-in host of agent {}", entry.id)));
      if (!*registered) {
        log->warn("Plugin registration skipped agent_id={} error={}", entry.id, registered->error().joined());
      }
      const std::size_t after = tools->list_definitions().size();
      // The sizes are unsigned, so the comparison keeps the subtraction from wrapping round.
      if (after > before) built.plugin_count += after - before;
    }

    auto agent = agents::Agent::create(
        entry.id, route.model, workspace, state.memory,
        build_llm_client(config, route.base_url, key, route.api_key_env, adapters), std::move(tools));
    // Each `with_` call consumes the agent and returns it, hence the move and the assignment back.
    if (equipment.tool_policy)
      agent = std::move(agent).with_tool_policy_provider(equipment.tool_policy(state.control_state));
    if (state.embedding_provider) agent = std::move(agent).with_embedding_provider(state.embedding_provider);
    if (state.cost_tracker) agent = std::move(agent).with_cost_tracking(state.cost_tracker, cost_calculator);
    agent.system_prompt = system_prompt_for(entry, agent.workspace);
    built.agents[entry.id] = std::make_shared<agents::Agent>(std::move(agent));
  }
  return built;
}

RuntimeAgentEquipment runtime_agent_equipment(RuntimeAgentToolContext context) {
  RuntimeAgentEquipment equipment;
  // The context is captured by value, so the hooks stay usable after this function returns; what
  // its `pools` pointer refers to must still outlive them.
  equipment.register_tools = [context](tools::ToolRegistry& registry, const std::string& workspace) {
    register_runtime_agent_tools(registry, workspace, context);
  };
  equipment.register_plugins = [context](tools::ToolRegistry& registry, const std::filesystem::path& folder) {
    return register_runtime_agent_plugins(registry, folder, context);
  };
  return equipment;
}

}  // namespace qv::gateway
