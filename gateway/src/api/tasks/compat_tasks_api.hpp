#pragma once
// A flat second view of tasks, directors (the agent groups) and agents for outside clients:
//   GET/POST /api/compat/tasks, POST /api/compat/tasks/requeue, /cancel and /status,
//   GET /api/compat/directors, GET /api/compat/agents?directorId=
// Tasks follow the caller's workspace like the main task endpoints: lists hold only visible tasks,
// changes reach only visible ones (404 otherwise), and a created task's entity must be visible.
// Directors and agents are listed for every workspace. Every change is written through before its
// answer.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_compat_tasks_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
