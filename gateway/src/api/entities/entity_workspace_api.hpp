#pragma once
// Where an entity's work happens: GET and POST /api/entities/{id}/workspace (its status, and the
// user's decision carried out) and GET /api/entity-workspace/pending (the caller's entities with work
// waiting and no folder decided, each with the question to ask). The decision answers its failures
// as {"ok":false,"error":…}; the two reads answer theirs as {"error":…}, in the same words.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_entity_workspace_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
