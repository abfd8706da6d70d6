#include "gateway/src/state/server_state.hpp"

#include <utility>

namespace qv::gateway {

ServerState ServerState::initial(std::string memory_backend) {
  return ServerState{.version = QV_VERSION, .memory_backend = std::move(memory_backend)};
}

}  // namespace qv::gateway
