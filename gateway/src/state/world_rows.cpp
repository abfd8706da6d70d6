// The row form of the records the world keeps row by row, instantiated once here rather than in every
// file that builds a world: each pulls in its record's codec.

#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

template <class T>
std::string world_row_json(const T& record) {
  return json::to_json(record);
}

template <class T>
bool world_row_read(std::string_view data, T& out, std::string& error) {
  auto read = json::from_json<T>(data);
  if (!read) {
    error = read.error().joined();
    return false;
  }
  out = std::move(*read);
  return true;
}

#define QV_WORLD_ROW(T)                             \
  template std::string world_row_json<T>(const T&); \
  template bool world_row_read<T>(std::string_view, T&, std::string&)

QV_WORLD_ROW(LlmProvider);
QV_WORLD_ROW(LlmModel);
QV_WORLD_ROW(OrchestrationRule);
QV_WORLD_ROW(std::vector<AgentMessage>);
QV_WORLD_ROW(AgentGroup);
QV_WORLD_ROW(Agent);
QV_WORLD_ROW(DirectorState);
QV_WORLD_ROW(uint64_t);
QV_WORLD_ROW(config::TaskKindRoutingEntry);
QV_WORLD_ROW(config::ModelTierRoute);
QV_WORLD_ROW(EntityConnection);
QV_WORLD_ROW(EntityConnectionSession);
QV_WORLD_ROW(EntityConnectionEvent);
QV_WORLD_ROW(UploadedEntityFile);
QV_WORLD_ROW(ExternalAgentRun);
QV_WORLD_ROW(std::string);

#undef QV_WORLD_ROW

std::vector<DurableCollection*> ControlState::durable_collections() {
  return {&llm_providers,
          &llm_models,
          &orchestration_rules,
          &agent_messages,
          &agent_groups,
          &agents,
          &director_states,
          &mission_metrics,
          &routing_task_kind_overrides,
          &routing_model_tier_overrides,
          &entity_connections,
          &entity_connection_sessions,
          &entity_connection_events,
          &entity_files,
          &external_agent_runs,
          &idempotent_answers};
}

}  // namespace qv::gateway
