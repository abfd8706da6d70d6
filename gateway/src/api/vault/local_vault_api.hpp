#pragma once
// GET /api/local-vault: where the local workspace mirror lives (root folder, whether it exists, the
// folders of workspace "default"). Calling it creates the root and the default workspace's layout.
// 200 with the same answer for every caller; 503 without the blocking pools.

#include "gateway/src/api/api_router.hpp"

namespace qv::gateway::api {

void register_local_vault_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
