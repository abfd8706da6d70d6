#pragma once
// The one router the gateway serves, assembled once at start-up from the route groups of every
// subsystem. Each group receives its own copy of the state.
//
// Layers, outermost first: the protected API (everything under /api/ but the public sign-in routes
// and the voice socket) passes bearer authentication, then the per-principal rate limit, then, on
// control routes, the workspace layer. The public sign-in routes pass only the per-address limit.
// /health, the voice socket and the dashboard (which also answers every unmatched path) pass none.

#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/rate_limit.hpp"
#include "gateway/src/server/router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

Router build_router(const ServerState& state);

// The same with the authentication services and rate-limit settings given (tests hand in fakes).
Router build_router(const ServerState& state, AuthServices auth, RateLimitSettings limits);

}  // namespace qv::gateway
