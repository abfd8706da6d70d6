#pragma once
// The model-written enrichment of an entity as the person acts on it: POST
// /api/entities/{id}/enrichment/apply (copies chosen draft texts into the entity), /discard, and
// /regenerate (a fresh "pending" proposal and one queued "entity-enrichment" task, or
// "ai_unavailable" with what to do when no model can write it).
//
// Each answers the whole entity, written through first. An entity outside the caller's workspace
// answers 404 like an unknown id.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_enrichment_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
