#pragma once
// The conversation memory, read-only, for the dashboard:
//   GET /api/sessions               every session of the memory store (store order), narrowed by
//                                   agent_id (byte for byte), paged (limit 50 by default, at most 200)
//   GET /api/sessions/{id}/messages the session's newest 100 messages, oldest first, as
//                                   {role, content}; an unknown session answers []
// Sessions carry no workspace, so only the operator (workspace "default") may read them; any other
// caller gets 403. Mounted in the protected API (the routes need the caller's AuthContext).

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

void register_sessions_routes(api::ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway
