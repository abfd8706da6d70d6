#pragma once
// The coding-agent programs this machine has:
//   GET /api/integrations/coding-agents lists the four kinds (claude, codex, opencode, cursor-agent):
//   found or not, their version, whether they seem signed in.
//   POST /api/integrations/coding-agents/{kind}/test runs one once with a tiny prompt (at most 90 s)
//   and reports whether it answered.
// Both start programs on this machine, so both follow the host rule (config/host_access.hpp); the
// programs get their own scrubbed environment, never the gateway's.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_coding_agents_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
