/*
 * Adds run costs to a mission's loop state and defines the JSON forms of the mission and its two
 * loop records. The loop records are optional parts of the mission, and the presence of
 * loop_config decides whether costs are counted.
 */
#include "gateway/src/state/mission.hpp"

namespace qv::gateway {

// Only the total is kept here. budgetUsd is not consulted, so a cost that passes the budget is
// still added and still returns true.
bool accrue_loop_cost(Mission& mission, double cost_usd) {
  // `!(x > 0)` also refuses NaN, which would otherwise poison the running total.
  if (!(cost_usd > 0) || !mission.loop_config) return false;
  // With no state yet, a cost of 0.25 creates one at iteration 0 with costUsd 0.25; a further 0.50
  // makes it 0.75.
  MissionLoopState state = mission.loop_state.value_or(MissionLoopState{});
  state.costUsd += cost_usd;
  mission.loop_state = std::move(state);
  return true;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::MissionLoopConfig> {
  using T = qv::gateway::MissionLoopConfig;
  static constexpr std::string_view name = "MissionLoopConfig";
  // Without maxIterations the cap reads as 5. A value of 0 or 100 is kept as given and becomes 1
  // or 25 only through effective_max_iterations.
  static constexpr auto fields = std::make_tuple(
      required("definitionOfDone", &T::definitionOfDone), defaulted("maxIterations", &T::maxIterations),
      optional("budgetUsd", &T::budgetUsd), optional("criticDirectorId", &T::criticDirectorId));
};

QV_JSON_RECORD_CODEC(qv::gateway::MissionLoopConfig)

template <>
struct qv::json::RecordFields<qv::gateway::MissionLoopState> {
  using T = qv::gateway::MissionLoopState;
  static constexpr std::string_view name = "MissionLoopState";
  // No key is required, so an empty object reads as the fresh state.
  static constexpr auto fields = std::make_tuple(
      defaulted("iteration", &T::iteration), defaulted("costUsd", &T::costUsd),
      optional("lastVerdict", &T::lastVerdict), optional("lastAdvancedAt", &T::lastAdvancedAt));
};

QV_JSON_RECORD_CODEC(qv::gateway::MissionLoopState)

template <>
struct qv::json::RecordFields<qv::gateway::Mission> {
  using T = qv::gateway::Mission;
  static constexpr std::string_view name = "Mission";
  // Keys here are in snake case, while those inside loop_config and loop_state are in camel case;
  // a new key should follow its own record.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("entity_id", &T::entity_id), required("title", &T::title),
      required("summary", &T::summary), required("status", &T::status), required("priority", &T::priority),
      required("goal", &T::goal), optional("owner", &T::owner), optional("created_by", &T::created_by),
      optional("source", &T::source), required("created_at", &T::created_at),
      required("updated_at", &T::updated_at), optional("last_reviewed_at", &T::last_reviewed_at),
      optional("review_cadence_hours", &T::review_cadence_hours), optional("narrative", &T::narrative),
      defaulted("canonical_notes", &T::canonical_notes),
      optional("assigned_director_id", &T::assigned_director_id), optional("final_report", &T::final_report),
      optional("loop_config", &T::loop_config), optional("loop_state", &T::loop_state));
};

QV_JSON_RECORD_CODEC(qv::gateway::Mission)
