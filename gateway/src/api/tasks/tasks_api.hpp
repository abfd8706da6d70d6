#pragma once
// The world's tasks as the caller's workspace sees them:
//   POST /api/tasks (the shared creator), GET /api/tasks (paged, filtered by status, entity and
//   mission), GET /api/tasks/{id}, PATCH /api/tasks/{id}, POST /api/tasks/{id}/snooze, /requeue and
//   /cancel.
// A task the caller may not see answers 404 like an unknown id. Every change is written through to
// the task table before its answer, so an acknowledged change survives a crash.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_tasks_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
