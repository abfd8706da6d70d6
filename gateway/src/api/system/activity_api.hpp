#pragma once
// GET /api/audit/recent: the 50 latest audit-trail entries, latest first; the operator (workspace
// "default") sees every workspace's entries, any other caller only those of its own workspace, and of
// those the ones about an entity only while that entity is visible to it; no audit store answers [].
// GET /api/activity: one newest-first timeline of the caller's workspace (visible feed events, and
// the captures, external agent runs and verification runs carrying exactly its workspace id),
// filtered by entity_id, mission_id, kind, status and source, at most `limit` items (100 by
// default, no upper bound). Not paged: a plain JSON array.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_activity_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
