#pragma once
// The deployment's cloud and storage settings, held in the world and saved with its snapshot:
//   GET/PATCH /api/cloud/config, GET/POST /api/storage/backends, GET /api/storage/items (and
//   GET /api/storage, the same list).
// They belong to no workspace, so only the operator (workspace "default") may read or change them;
// any other caller gets 403. 503 without a world. PATCH changes only the keys it carries as text
// (null or missing keeps the stored value). A change is saved to the world's file and record before
// it is acknowledged; when that fails the change is taken back and the answer is 503 with the reason.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_settings_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
