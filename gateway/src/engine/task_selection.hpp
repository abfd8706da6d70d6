#pragma once
// Which loop owns a task, whether a director may run one, which queued tasks a director may pick in an
// orchestrator pass and which of them wins, and what a recurring plan's daily child is called.
// Pure: no lock, no I/O, never fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/missions/director_rules.hpp"
#include "gateway/src/state/director.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/organisation.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::orchestrator {

// The owner and director rules live with the missions, whose auto-run check needs them too.
using ::qv::gateway::director_can_run_task;
using ::qv::gateway::kMissionEngineOwned;
using ::qv::gateway::kTaskExecutorOwned;
using ::qv::gateway::specialized_loop_owner;

struct Candidate {
  size_t index = 0;     // in the world's task list, counted over every task
  std::string task_id;  // to find the task again once the list may have changed
  std::optional<std::string> entity_id;
  std::string title;
  std::optional<std::string> task_kind;
};

using EntityMap = std::map<std::string, Entity>;
using ShortMemory = std::map<std::string, std::vector<std::string>>;

// The task at `index` as a candidate of `director_id`'s pick at `now`, or none. A "nextRetryAt" is
// compared as an instant; one that does not read as a time holds nothing back.
std::optional<Candidate> pick_candidate(size_t index, const Task& task, std::string_view director_id,
                                        Timestamp now, const EntityMap& entities,
                                        const config::AppConfig& config);

// Every candidate of the list, in list order.
std::vector<Candidate> pick_candidates(const std::vector<Task>& tasks, std::string_view director_id,
                                       Timestamp now, const EntityMap& entities,
                                       const config::AppConfig& config);

// One point per occurrence of a memory token of 4 bytes or more found in the lower-cased title (or
// else the lower-cased kind). Tokens keep their punctuation.
uint32_t memory_pick_score(const std::optional<std::string>& entity_id, std::string_view title,
                           const std::optional<std::string>& task_kind, const ShortMemory& memory);

struct Pick {
  Candidate candidate;
  uint32_t score = 0;
};
// The best-scoring candidate, the earliest in the list on a tie; none without candidates.
std::optional<Pick> choose_pick(const std::vector<Candidate>& candidates, const ShortMemory& memory);

// The daily child's title: the parent's result without a leading "Capture:\n", trimmed, or the parent's
// title when that leaves nothing.
std::string recurring_plan_prompt(const Task& parent);

}  // namespace qv::gateway::orchestrator
