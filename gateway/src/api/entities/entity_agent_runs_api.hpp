#pragma once
// Coding-agent runs on an entity, in the caller's workspace:
//   POST /api/entities/{id}/agent-runs starts one (a task for it unless asked not to, the run record,
//   its note and the prompt as a capture) and answers at once; the program runs in the background.
//   GET /api/entities/{id}/agent-runs pages the entity's runs, newest first, each with its title;
//   GET /api/entities/{id}/agent-runs/{run_id} answers the run; POST …/cancel stops its program and
//   cancels it and its task.
//   GET /api/agent-runs/{id}/artifacts lists the files the run left in its artifact folder, and
//   GET /api/agent-runs/{id}/artifacts/{name} serves one (never more than kArtifactLimit bytes).
// Starting a run follows the host rule (config/host_access.hpp); a run of a workspace other than the
// operator's keeps the program's own permission checks unless the operator lets agents skip them.

#include <cstddef>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// The largest artifact served; a larger file answers 413.
inline constexpr size_t kArtifactLimit = 32 * 1024 * 1024;

void register_entity_agent_runs_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
