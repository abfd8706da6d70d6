#pragma once
// Entities as the caller's workspace sees them: POST /api/entities (the shared creator), GET
// /api/entities (paged, in the world's order, readiness computed afresh), GET, PATCH and DELETE
// /api/entities/{id}.
//
// An entity outside the caller's workspace (or deleted, or someone else's personal space) answers
// 404 like an unknown id. Every acknowledged change is on disk first: the entity's row, and for a
// deletion the world's snapshot without everything that named the entity.
//
// The run folders an entity stores (`localPath`, the setup's `repoPath` when it names a folder of
// this machine) are the host gate's (gateway/src/policy/host_gate.hpp), for the entity's workspace:
// its 403 or 400 is the answer, and the folder it resolved is what is stored.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_entities_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
