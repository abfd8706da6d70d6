#pragma once
// The header every request replayed from the relay carries (its value does not matter). The
// gateway's authentication and rate limits treat a request that has it as coming from outside the
// machine, whatever address it arrived from.

#include <string_view>

namespace qv::relay {

inline constexpr std::string_view kRelayMarkerHeader = "x-quorvessan-relay";

}  // namespace qv::relay
