#pragma once
// Model routing per task kind: the configured routes merged with the user's overrides.
//   GET /api/routing/task-kinds                 every routed kind, override fields over configured ones
//   PATCH /api/routing/task-kinds/{task_kind}   sets override fields of one kind (operator only)
// Routing is the same for every workspace, so changing it is the operator's alone (403 for others).
// An override is saved with the world's snapshot record before the PATCH is answered.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_routing_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
