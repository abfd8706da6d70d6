#pragma once
// GET /api/metrics (the model usage and cost counters; the empty snapshot without a tracker) and
// GET /api/runtime/status (the record start-up stored; the default record without one). Both read
// only the state, take no workspace context and never fail.

#include "gateway/src/server/router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

void status_routes(Router& router, const ServerState& state);

}  // namespace qv::gateway
