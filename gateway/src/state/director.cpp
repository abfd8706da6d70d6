#include "gateway/src/state/director.hpp"

namespace qv::gateway {

std::string default_severity() { return "soft"; }

}  // namespace qv::gateway
