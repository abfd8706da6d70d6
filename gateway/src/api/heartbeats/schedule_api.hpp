#pragma once
// GET /api/schedule, POST /api/schedule, DELETE /api/schedule/{id}: the cron schedules of the runtime
// agents (gateway/src/runtime/scheduler.hpp). Each schedule belongs to the workspace of the caller
// that added it. The operator (workspace "default") lists and removes every schedule; any other
// caller only those of its own workspace. A schedule may name only an entity (or an entity's
// connection) the caller can see (403 otherwise). Without a scheduler the list is empty and changes
// answer 503; a store failure answers 500.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_schedule_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
