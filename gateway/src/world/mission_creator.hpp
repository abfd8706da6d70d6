#pragma once
// The one creator of missions that the mission endpoint and the mission chat tool share: it checks
// the entity against the caller's workspace, then appends, writes through and announces the mission
// and, for a goal-loop mission, provisions its entity's drive beat.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "gateway/src/state/mission.hpp"

namespace qv::memory {
class DbConnection;
}  // namespace qv::memory

namespace qv::gateway {

class ControlState;
struct WorldServices;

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

// The answer of a creator whose mission's row could not be written: nothing was created.
inline constexpr int kMissionNotSaved = 503;

// The new mission (written, then in the world, announced), or 400 (blank entity id or title,
// invalid priority, unknown entity), 403 (entity not visible to `workspace_id` and `actor`), or
// `kMissionNotSaved`. The row is written first and the mission joins the world only once it is
// durable, so a refused or failed create leaves nothing behind and a retry cannot duplicate it.
// `with_row`, when given, runs in the transaction of the mission's row, right after it, with the
// mission's id (a create's Idempotency-Key joins its record there); its failure fails the row.
boost::asio::awaitable<tl::expected<Mission, int>> internal_create_mission(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    std::optional<std::string> actor, CreateMissionRequest request,
    std::function<Status(memory::DbConnection&, const std::string&)> with_row = {});

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::CreateMissionRequest);
