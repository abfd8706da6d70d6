#pragma once
// Approval requests as the caller's workspace sees them:
//   GET /api/approvals (newest first, filtered by entity and status), POST /api/approvals (a new
//   pending request), PATCH /api/approvals/{id} (the user's decision, which reaches the linked task).
// A request names an entity the caller may see and, when it names a task, a task of that same
// entity; the creator recorded is the authenticated caller. Decisions are taken only from a signed-in
// account, never from the gateway's static token. Every change is on disk before its answer.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_approvals_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
