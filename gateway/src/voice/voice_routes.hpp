#pragma once
// The voice routes. POST /api/voice/ticket sits in the protected API and issues a ticket to the
// signed-in caller. GET /api/voice/session sits outside the bearer layer: it authenticates the caller
// itself (a ticket in the query, else a session token, else the gateway's static token, with the
// frame's rule against static tokens over the relay and its API rate limit) and upgrades to the
// voice socket.

#include "gateway/src/server/router.hpp"

namespace qv::gateway {
struct ServerState;
struct RateLimitSettings;
}  // namespace qv::gateway

namespace qv::gateway::voice {

// The ticket route, for a router behind the bearer layer.
void voice_ticket_routes(Router& router, const ServerState& state);

// The socket route, with its own authentication and `limits`, for a router outside the bearer layer.
void voice_routes(Router& router, const ServerState& state, const RateLimitSettings& limits);

}  // namespace qv::gateway::voice
