#pragma once
// How the gateway can be reached from outside the machine:
//   GET /api/remote/status  the remote-access report (ops/remote_access.hpp), the same for every caller;
//   GET /api/pair/payload   {"url", "workspace", "v": 1} for the companion app's QR code: the report's
//                           recommended address and the caller's own workspace; 503 with the reason when
//                           there is no address to recommend.
// Each request builds a fresh report on the blocking pool for the configured gateway port (18800
// without a configuration); a report that cannot be built answers 500 with its reason.

#include <cstdint>
#include <functional>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/ops/remote_access.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// Builds the report for a gateway port; blocking.
using RemoteProbe = std::function<ops::RemoteStatus(std::uint16_t port)>;

void register_remote_routes(ApiRouter& api, const ServerState& state);
// The same with another report builder (tests).
void register_remote_routes(ApiRouter& api, const ServerState& state, RemoteProbe probe);

}  // namespace qv::gateway::api
