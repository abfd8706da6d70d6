#pragma once
// POST /api/admin/backup: one off-box backup of the whole database, on demand (gateway/src/backup/).
// Only the operator (workspace "default") may run it: 403 for anyone else. 503 when the gateway has
// no database or the BACKUP_S3_* settings are missing, 409 while another one asked for here runs (the
// daily run may overlap it: their keys differ by the time stamp), 500 when the run fails; otherwise
// 200 {"key", "bytes"}.
// GET /api/admin/backup (operator only): {"configured", "endpoint", "bucket", "backups" (the stored
// keys, newest first), "listingError" (when the bucket could not be listed)}; never the access keys.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_admin_backup_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
