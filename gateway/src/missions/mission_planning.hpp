#pragma once
// The planning run that gives a newly created mission its starter tasks: one call of the operations
// model, the template plan when the model gives nothing usable (never for a goal-loop mission, whose
// drive beat plans it later), the tasks appended to the world at once, then written through and
// announced one by one, and a stall report when nobody could run them.
//
// No world lock is held across the model call, a row write or a feed append.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/missions/mission_planner.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"
#include "llm/provider.hpp"

namespace qv::gateway {

// A client of the operations model and the model name to send.
struct PlannerClient {
  std::shared_ptr<llm::LlmProvider> provider;
  std::string model;
};

struct PlannerModel {
  // The operations model for this configuration and world; none when no model can be resolved.
  std::function<std::optional<PlannerClient>(const ControlState&, const config::AppConfig&)> resolve;
  std::chrono::milliseconds timeout = std::chrono::seconds(90);
};

// One answer of the operations model to one user prompt, not streamed.
struct PlannerAnswer {
  enum class Kind { NoModel, TimedOut, Failed, Answered } kind = Kind::NoModel;
  std::string error;    // Failed: the model's error
  std::string content;  // Answered: the reply, possibly empty
};
boost::asio::awaitable<PlannerAnswer> ask_planner_model(const ControlState& world,
                                                        const config::AppConfig* config,
                                                        const PlannerModel& model, std::string prompt,
                                                        uint32_t max_tokens, float temperature);

// Why no director could pick up the mission's open tasks (the blockers text), or none; given the
// mission's tasks. Called with no world lock held; it may take the world's read locks one at a time.
using AutorunBlockReason = std::function<std::optional<std::string>(
    const config::AppConfig&, const ControlState&, const Mission&, const std::vector<Task>&)>;

// What planning says of a mission's entity: its name and department, "General" when it has none,
// and its narrative. The entity id stands in for the name when the world no longer holds it.
struct MissionEntityContext {
  std::string name;
  std::string dept = "General";
  std::optional<std::string> narrative;
};
MissionEntityContext mission_entity_context(const ControlState& world, const Mission& mission);

// The task of one planned step, as planned at `planning_time` by `planner` ("llm" or "fallback").
Task planned_mission_task(const PlannedTask& planned, const Mission& mission, const std::string& dept,
                          const std::string& planner, Timestamp planning_time);

// Plans `mission` (a copy; never changed) and attaches the tasks. `config` null means no
// configuration is loaded: no model is asked and the block check uses the built-in defaults. Never
// fails towards its caller: every outcome is a task, a row, a feed event or a log line.
boost::asio::awaitable<void> plan_and_attach_tasks(std::shared_ptr<ControlState> world,
                                                   std::shared_ptr<const WorldServices> services,
                                                   std::shared_ptr<const config::AppConfig> config,
                                                   Mission mission, PlannerModel model,
                                                   AutorunBlockReason autorun_block_reason);

}  // namespace qv::gateway
