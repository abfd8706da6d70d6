#include "gateway/src/startup/runtime_agents.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "agents/agent.hpp"
#include "agents/persona.hpp"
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
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !qv::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> system_prompt_for(const config::AgentListEntry& entry, const std::string& workspace) {
  if (entry.persona_path) return read_persona_file(*entry.persona_path);
  std::error_code ec;
  if (!fs::is_directory(workspace, ec)) return std::nullopt;
  std::string prompt = agents::Persona::load_from_workspace(workspace).system_prompt();
  if (qv::trim_unicode(prompt).empty()) return std::nullopt;
  return prompt;
}

}  // namespace

Result<BuiltRuntimeAgents> build_runtime_agents(const config::AppConfig& config, const ServerState& state,
                                                const LlmAdapterFactory& adapters, const ModelKeyLookup& key_for) {
  if (!state.control_state) return fail("control_state should be attached before runtime agent build");

  BuiltRuntimeAgents built;
  const auto cost_calculator = std::make_shared<const llm::CostCalculator>();
  for (const auto& entry : config.agent_list) {
    const std::string alias = entry.model.value_or(config.agent_default_model);
    std::string provider = config.llm_provider;
    std::string model = alias;
    if (auto found = config.llm_models.find(alias); found != config.llm_models.end()) {
      provider = found->second.provider;
      model = found->second.model;
    }
    const auto route = config::resolve_llm_for_task(config, std::nullopt, provider, model);
    const std::string key = key_for ? key_for(route.api_key_env) : std::string();

    auto agent = std::make_shared<agents::Agent>();
    agent->id = entry.id;
    agent->model = route.model;
    agent->workspace = entry.workspace.value_or(".");
    agent->memory = state.memory;
    agent->provider = build_llm_client(config, route.base_url, key, route.api_key_env, adapters);
    agent->tools = std::make_shared<tools::ToolRegistry>();
    agent->embedding = state.embedding_provider;
    if (state.cost_tracker) {
      agent->cost_tracker = state.cost_tracker;
      agent->cost_calculator = cost_calculator;
    }
    agent->system_prompt = system_prompt_for(entry, agent->workspace);
    built.agents[entry.id] = std::move(agent);
  }
  return built;
}

}  // namespace qv::gateway
