#pragma once
// Starting a coding-agent run on an entity: POST /api/entities/{id}/agent-runs (entity_agent_runs_api.hpp
// describes it with the runs' other routes, which register it through this).

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_entity_agent_run_launch_route(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
