#pragma once
// GET/POST /api/agent-groups, GET/POST /api/agents, GET /api/agents/{group_id}/messages,
// POST /api/agents/{group_id}/send: the workforce roster of the world (global to the gateway) and
// one message thread per group, kept in the world and in the conversation memory store. The roster
// is open to every caller; a group's thread and every change are the operator's (403 for other
// callers). A thread may be written before its group exists. Errors say why in {"error": ...}.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_agents_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
