#pragma once
// GET /api/actions: the capability audit events of the world, newest appended first, narrowed by
// task_id, entity_id, agent_id, capability (dotted name) and outcome (byte-for-byte; an event without
// the field is dropped), paged (limit 50 by default, at most 200). The operator (workspace "default")
// sees every event; any other caller only the events of entities visible in its workspace.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_actions_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
