#pragma once
// Switching the mission engine on and off for a mission, and looking at it:
//   POST   /api/missions/{id}/engine           attach (or revive) with a working folder and limits
//   GET    /api/missions/{id}/engine           the engine's state
//   DELETE /api/missions/{id}/engine           detach: the engine task is cancelled, its beat stopped
//   POST   /api/missions/{id}/engine/beat-now  the next tick beats at once
// The engine's state is its engine task (kind "agent-session-beat", metadata `missionId`), which the
// mission engine reads and advances. Missions are seen through their entity's visibility.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/record.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

struct AttachMissionEngineRequest {
  std::optional<std::string> cwd;
  std::optional<int64_t> beatIntervalMinutes;
  std::optional<int64_t> maxBeats;
  std::optional<double> budgetUsd;
};

struct MissionEngineStatus {
  std::string missionId;
  bool attached = false;
  std::optional<std::string> taskId;
  std::optional<std::string> cwd;
  std::optional<std::string> nextBeatAt;
  std::optional<std::string> lastSummary;
  std::optional<std::string> sessionId;
  int64_t beatCount = 0;
  double costUsd = 0;
  bool paused = false;
  std::optional<std::string> waitingOnUsageUntil;

  bool operator==(const MissionEngineStatus&) const = default;
};

// The mission's engine task (the first in list order), whatever its status.
std::optional<Task> find_engine_task(const ControlState& world, const std::string& mission_id);

// The state an engine task shows; without a task, "not attached".
MissionEngineStatus engine_status_from_task(const std::string& mission_id, const std::optional<Task>& task);

void register_mission_engine_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api

QV_JSON_CODEC(qv::gateway::api::AttachMissionEngineRequest);
QV_JSON_CODEC(qv::gateway::api::MissionEngineStatus);
