#include "gateway/src/server/router_assembly.hpp"

#include "gateway/src/server/health_api.hpp"

namespace qv::gateway {

Router build_router(const ServerState& state) {
  Router root;
  // Outside every layer: monitors probe it without a credential.
  health_routes(root, state);
  return root;
}

}  // namespace qv::gateway
