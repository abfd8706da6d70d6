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

namespace qv::gateway::api {

// The body of POST /api/missions; null counts as absent.
struct CreateMissionRequest {
  std::string entity_id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<MissionStatus> status;
  std::optional<std::string> priority;
  std::optional<std::string> goal;
  std::optional<std::string> owner;
  std::optional<std::string> created_by;
  std::optional<std::string> source;
  std::optional<uint32_t> review_cadence_hours;
  std::optional<std::string> narrative;
  std::optional<std::vector<std::string>> canonical_notes;
  std::optional<std::string> assigned_director_id;
  std::optional<MissionLoopConfig> loop_config;
};

// The answer of a creator whose mission is in the world but whose row could not be written.
inline constexpr int kMissionNotSaved = 500;

// The shared creator: the new mission (in the world, written through, announced), or 400 (blank
// entity id or title, invalid priority, unknown entity), 403 (entity not visible), or
// `kMissionNotSaved`. Nothing changes before the checks pass.
boost::asio::awaitable<tl::expected<Mission, int>> internal_create_mission(ControlState& world,
                                                                           const WorldServices& services,
                                                                           WorkspaceCtx ctx,
                                                                           CreateMissionRequest request);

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

QV_JSON_CODEC(qv::gateway::api::CreateMissionRequest);
