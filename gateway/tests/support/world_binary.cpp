// The one file that knows where the build put the gateway binary: the path differs per build folder,
// so only this object misses the compile cache in a fresh clone.
#include "gateway/tests/support/gateway_process.hpp"

namespace qv::gateway::test {

const char* world_binary() { return QV_WORLD_BINARY; }

}  // namespace qv::gateway::test
