#pragma once
// The capture inbox of the caller's workspace:
//   GET /api/captures (newest first, filtered by entity and status, paged, optionally with a route
//   suggestion per capture), POST /api/captures (file one), PATCH /api/captures/{id},
//   POST /api/captures/{id}/dismiss, /route, /attach, /promote-task, /promote-memory and
//   /update-narrative.
// A capture is found only in its own workspace and only while its entity (if any) is one the caller
// may see; anything else is 404. Every change is on disk before its answer.
// Registering these also registers the outside programs' capture routes (external_captures_api.hpp)
// and the chat attachment upload (chat_uploads_api.hpp).

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_captures_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
