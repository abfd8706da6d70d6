#pragma once
// How missions stand, for the caller's workspace:
//   GET /api/missions/{id}/dod     the definition-of-done assessment of a visible mission
//   GET /api/missions/{id}/report  its final report (generated, stored and announced on first read)
//   GET /api/missions/metrics      the recommendation counters and stale recommendations
//   GET /api/missions/policy       the mission settings of the configuration
// A mission whose entity the caller may not see answers 404 like an unknown id. The counters are
// kept for the whole gateway, so only the operator's workspace gets them; every workspace gets the
// stale recommendations of its own missions.

#include <map>
#include <string>
#include <string_view>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

void register_mission_reports_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api
