// The one file that knows where the build put the gateway binary: the path differs per build folder,
// so only this object misses the compile cache in a fresh clone.
#include "gateway/tests/support/gateway_process.hpp"

#include <cstdlib>

namespace qv::gateway::test {

// QV_WORLD_BINARY in the environment names another copy: a suite run as a user who cannot reach the
// build folder gets its copies elsewhere.
const char* world_binary() {
  const char* moved = std::getenv("QV_WORLD_BINARY");
  return moved && *moved ? moved : QV_WORLD_BINARY;
}

}  // namespace qv::gateway::test
