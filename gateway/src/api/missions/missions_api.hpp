#pragma once
// Missions as the caller's workspace sees them: POST /api/missions (create, then plan starter
// tasks), GET /api/missions (paged, by entity and status), GET and PATCH /api/missions/{id},
// POST /api/missions/{id}/cancel and POST /api/missions/{id}/actions.
//
// A mission belongs to the workspace in which its entity is visible; any other mission answers 404
// like an unknown id. Every acknowledged change is on disk first (its rows, and for a cancel the
// world's snapshot with the runs it marked), so it survives a crash. The missions lock is held only
// for the in-memory change, never across a feed append or a database write.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json/record.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/missions/mission_planning.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/world/mission_creator.hpp"

namespace qv::gateway::api {

// The shared creator lives below the API (gateway/src/world/mission_creator.hpp).
using gateway::CreateMissionRequest;
using gateway::kMissionNotSaved;

// The creator for the caller of a request.
inline boost::asio::awaitable<tl::expected<Mission, int>> internal_create_mission(
    ControlState& world, const WorldServices& services, WorkspaceCtx ctx, CreateMissionRequest request,
    std::function<Status(memory::DbConnection&, const std::string&)> with_row = {}) {
  return gateway::internal_create_mission(world, services, std::move(ctx.workspace_id), std::move(ctx.actor),
                                          std::move(request), std::move(with_row));
}

// What the routes need beyond the state: how to reach the operations model, and the check of why
// nobody could run a mission's new tasks. Empty members leave that step out.
struct MissionRouteDeps {
  PlannerModel planner_model;
  AutorunBlockReason autorun_block_reason;
};

// The operations model of the running gateway: the configured adapters, keys from the usual
// credential stores (never an entity's).
PlannerModel gateway_planner_model();

void register_missions_routes(ApiRouter& api, const ServerState& state);
void register_missions_routes(ApiRouter& api, const ServerState& state, MissionRouteDeps deps);

}  // namespace qv::gateway::api
