#pragma once
// GET /api/directors, PATCH /api/directors/{id}, POST /api/directors/{id}/heartbeat,
// GET /api/directors/{id}/lessons, DELETE /api/directors/{id}/lessons/{lesson_id}.
//
// A director as the dashboard sees it is an agent group of the world, completed by its switch
// (`director_states`) and by the active stored director whose id, slug or group is the group's id.
// The list is served to the workspace "default" only. Every route that changes something is the
// operator's (403 for other callers). Errors say why in {"error": ...}.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_directors_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
