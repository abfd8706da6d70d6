#pragma once
// Captures posted by programs outside the gateway, into the caller's workspace:
//   POST /api/external-captures (one item; a repeat of an item answers the capture filed first) and
//   POST /api/external-captures/batch (items one after the other, each with its own outcome).

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_external_captures_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
