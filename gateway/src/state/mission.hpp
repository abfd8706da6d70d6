#pragma once
// A mission: a multi-step goal of one entity, optionally driven by an iterate-until-done loop.

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/state/statuses.hpp"

namespace qv::gateway {

// What finished looks like and how far the loop may go. The record stores values as given; the
// mission engine applies the effective bounds (see `effective_max_iterations`).
struct MissionLoopConfig {
  std::string definitionOfDone;
  uint32_t maxIterations = 5;
  std::optional<double> budgetUsd;
  std::optional<std::string> criticDirectorId;

  bool operator==(const MissionLoopConfig&) const = default;
};

// Loop progress. A default-constructed state is the fresh state.
struct MissionLoopState {
  uint32_t iteration = 0;
  double costUsd = 0;
  std::optional<std::string> lastVerdict;
  std::optional<std::string> lastAdvancedAt;

  bool operator==(const MissionLoopState&) const = default;
};

// The iteration cap the loop really uses: 0 counts as 1 and anything above 25 as 25.
constexpr uint32_t effective_max_iterations(const MissionLoopConfig& c) {
  return c.maxIterations == 0 ? 1 : (c.maxIterations > 25 ? 25 : c.maxIterations);
}

struct Mission {
  // The world's list of these keeps an index by id (common/guarded.hpp).
  using indexed_by_id = void;
  std::string id;
  std::string entity_id;
  std::string title;
  std::string summary;
  MissionStatus status = MissionStatus::Planned;
  std::string priority;
  std::string goal;
  std::optional<std::string> owner;
  std::optional<std::string> created_by;
  std::optional<std::string> source;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_reviewed_at;
  std::optional<uint32_t> review_cadence_hours;
  std::optional<std::string> narrative;
  std::vector<std::string> canonical_notes;
  std::optional<std::string> assigned_director_id;
  std::optional<std::string> final_report;
  std::optional<MissionLoopConfig> loop_config;
  std::optional<MissionLoopState> loop_state;

  bool operator==(const Mission&) const = default;
};

// Adds a run's cost to a loop mission's state (creating the fresh state when it has none). Amounts of
// zero or less, and missions without a loop configuration, are left alone. Returns whether it changed.
bool accrue_loop_cost(Mission& mission, double cost_usd);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::MissionLoopConfig);
QV_JSON_CODEC(qv::gateway::MissionLoopState);
QV_JSON_CODEC(qv::gateway::Mission);
