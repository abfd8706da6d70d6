#pragma once
// One drive beat of a goal-loop mission: decide from its tasks whether to wait, finish, stop, or ask
// the operations model for one to three follow-up tasks and queue them; and the small selections of
// the orchestrator's goal-loop pass.
//
// The world's locks are taken one at a time and never held across the model call, a row write or a
// feed append. Two beats for the same mission are kept apart by whoever schedules them, not here.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/missions/mission_planner.hpp"
#include "gateway/src/missions/mission_planning.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// How long a replan waits for the model.
inline constexpr std::chrono::seconds kReplannerTimeout{120};

struct LoopGate {
  enum class Kind { Replan, Wait, Complete, Stop };
  Kind kind = Kind::Wait;
  std::string reason;  // only for Stop

  bool operator==(const LoopGate&) const = default;
};

struct LoopAdvance {
  enum class Kind { Queued, Idle, Completed, Stopped, ReplanFailed };
  Kind kind = Kind::Idle;
  uint32_t queued = 0;  // only for Queued
  std::string reason;   // only for Stopped

  bool operator==(const LoopAdvance&) const = default;
};

// What the loop should do given the mission and its tasks. Pure.
LoopGate loop_gate(const Mission& mission, const std::vector<Task>& tasks);

// The replan prompt: the mission, at most 12 task lines with their reports (300 characters each) and
// evidence, the iteration about to run (`iteration` + 1) of `max_iterations`, and the reply rules.
std::string build_replanner_prompt(const Mission& mission, std::string_view entity_name,
                                   const std::vector<Task>& tasks, uint32_t iteration,
                                   uint32_t max_iterations);

// Asks the operations model once. None when no configuration or model is there, the call fails or
// times out (`model.timeout`), the reply is blank or holds no usable task; an empty list when the
// reply ends with "[]" (the definition of done is met).
boost::asio::awaitable<std::optional<std::vector<PlannedTask>>> replan_with_llm(
    const ControlState& world, const config::AppConfig* config, const Mission& mission,
    std::string_view entity_name, const std::vector<Task>& tasks, const PlannerModel& model);

// Hands the mission to the user: status "user-input-needed", written through, then announced as
// "mission_user_input_needed" with the reason. A mission the world holds as completed or cancelled
// is left alone and nothing is announced.
boost::asio::awaitable<void> stop_loop_mission(ControlState& world, const WorldServices& services,
                                               const Mission& mission, std::string reason);

// One drive beat for `mission` (the caller's copy). `config` null means no configuration is loaded.
// When the world's mission was completed or cancelled while the model answered, nothing is queued
// or completed and the beat is Idle. Never fails towards its caller: the outcome says what happened.
boost::asio::awaitable<LoopAdvance> advance_mission_loop(std::shared_ptr<ControlState> world,
                                                         std::shared_ptr<const WorldServices> services,
                                                         std::shared_ptr<const config::AppConfig> config,
                                                         Mission mission, PlannerModel model);

// The missions a goal-loop pass considers: copies of those "active" or "user-input-needed", in order.
std::vector<Mission> goal_loop_missions(const ControlState& world);

// Keeps only the entries of the pass's per-mission memory whose mission was considered in the pass.
void prune_goal_loop_memory(std::map<std::string, std::string>& memory,
                            const std::vector<Mission>& considered);

}  // namespace qv::gateway
