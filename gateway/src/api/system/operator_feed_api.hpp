#pragma once
// GET /api/operator-feed: the world's in-memory operator feed, newest appended first, limited to what
// the caller's workspace may see and narrowed by task_id, mission_id, entity_id and connection_id
// (byte-for-byte; an event without the field is dropped), paged (limit 50 by default, at most 200).

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_operator_feed_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
