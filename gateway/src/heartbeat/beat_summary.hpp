#pragma once
// The text a fired beat records. A drive beat on a loop mission reports that the entity is held, or
// advances the mission loop one step and reports the outcome; any other beat is answered by its
// director (once on its lane, once more on the local lane after a failure); when there is no director
// or both runs fail, a canned summary stands in. Never fails.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/heartbeat/beat_context.hpp"
#include "gateway/src/heartbeat/director_runner.hpp"
#include "gateway/src/missions/mission_planning.hpp"
#include "gateway/src/missions/mission_replanner.hpp"

namespace qv::gateway {

class ControlState;
struct WorldServices;

struct BeatSummary {
  std::string text;
  bool canned = false;  // canned summaries are recorded but not announced
};

// What a drive step needs to advance a mission loop; without it drive beats go to the director.
struct DriveLoop {
  std::shared_ptr<ControlState> world;
  std::shared_ptr<const WorldServices> services;
  std::shared_ptr<const config::AppConfig> config;
  PlannerModel model;
};

// The text of a drive step's outcome, or none when the loop had nothing to do on this beat.
std::optional<std::string> drive_text(const LoopAdvance& outcome, std::string_view mission_title);

// The "Holding" text of a drive beat on an entity that is not set to run work automatically.
std::string holding_text(std::string_view mission_title, std::string_view entity_name);

boost::asio::awaitable<BeatSummary> summarize_beat(const Heartbeat& beat, const BeatScope& scope,
                                                   const BeatContext& context,
                                                   std::shared_ptr<DirectorRunnerHandle> runner,
                                                   const DriveLoop* drive);

}  // namespace qv::gateway
