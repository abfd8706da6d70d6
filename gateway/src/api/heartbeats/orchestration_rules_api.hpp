#pragma once
// GET/POST /api/orchestration/rules: the world's routing rules (project, department or tag to match;
// director, model and retries to use). The list belongs to the workspace "default" (other callers
// get an empty array); adding a rule is the operator's (403 for other callers). Errors are bare
// status codes.

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_orchestration_rules_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
