#pragma once
// Looking at and acting for one entity: GET /api/entities/{id}/runtime-context (its modes and the
// execution context its agents get), GET /api/entities/{id}/memory-preview (the newest 20 short and
// 12 long memory lines) and POST /api/entities/{id}/actions/perform (one action over one of its
// connections, gateway/src/entity/entity_actions.hpp). Every outcome of an action is a 200 with its
// ok/status object; a missing world or entity, and a body that cannot be read, are refusals that say
// why in {"error": ...}.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_entity_context_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
