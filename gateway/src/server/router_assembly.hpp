#pragma once
// The one router the gateway serves, assembled once at start-up from the route groups of every
// subsystem. Each group receives its own copy of the state.

#include "gateway/src/server/router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

Router build_router(const ServerState& state);

}  // namespace qv::gateway
