#pragma once
// GET /health: tells a monitor that the process serves requests, and which version and memory
// backend it runs. Needs no credential and checks nothing beyond the state it was given. While the
// gateway does not hold its database (another took it) it does not serve: 503 {"error": …} naming
// the holder, as every API route answers then.

#include <string>

#include "gateway/src/server/router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

struct HealthResponse {
  std::string status;  // always "ok"
  std::string version;
  std::string memory_backend;
};

// Mounts GET /health (and so HEAD /health).
void health_routes(Router& router, const ServerState& state);

}  // namespace qv::gateway
