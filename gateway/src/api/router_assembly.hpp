#pragma once
// The one router the gateway serves, assembled once at start-up from the route groups of every
// subsystem. Each group receives its own copy of the state.
//
// Layers, outermost first: the protected API (everything under /api/ but the public sign-in routes
// and the voice socket) passes bearer authentication, then the per-principal rate limit, then, on
// control routes, the workspace layer. The public sign-in routes pass only the per-address limit.
// /health, the voice socket and the dashboard (which also answers every unmatched path) pass none.
// Inside authentication, the access guard enforces each route's declared class (server/access.hpp).

#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/rate_limit.hpp"
#include "gateway/src/server/router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

Router build_router(const ServerState& state);

// The same with the authentication services and rate-limit settings given (tests hand in fakes).
// Throws std::logic_error, so the gateway does not start, when a route's declared class is not
// enforced: a non-public route outside authentication or the access guard, or a public one behind
// authentication. build_router calls it on what it assembles.
Router build_router(const ServerState& state, AuthServices auth, RateLimitSettings limits);

void check_route_access(const Router& router);

}  // namespace qv::gateway
