#pragma once
// The caller's chat conversations, as the gateway keeps them, for every tab and browser of the
// account:
//   GET /api/chat/sessions        the caller's conversations, the most recently active first, paged
//                                 (limit 50 by default, at most 200)
//   GET /api/chat/sessions/{id}   one of them with every turn, oldest first; 404 when the caller has
//                                 no conversation with that id (another account's included)

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_chat_conversations_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
