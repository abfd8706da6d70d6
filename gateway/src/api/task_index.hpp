#pragma once
// A compact projection of the world's task list for the paged listing: per task its entity, mission
// and status as small numbers, rebuilt only when the list has changed. A listing counts its matches
// from per-key totals and reads only the positions of its page (page_index.hpp), so its cost follows
// the page, not the number of tasks.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/page_index.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/statuses.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::api {

class TaskIndex {
 public:
  // `previous`, when given, is the index of an earlier state of the same list: a task whose entity
  // and mission read as they did at the same position there keeps its numbers without a look-up.
  explicit TaskIndex(const std::vector<Task>& tasks, const TaskIndex* previous = nullptr);

  struct Page {
    PageWindow window;
    uint64_t total = 0;
    std::vector<uint32_t> positions;  // in the task list, in list order
  };
  // The tasks visible in `workspace_id` (the visible entity ids given) that pass the filters that
  // are set, counted, and the positions of those `page` selects; an entity or mission id that no task
  // carries matches nothing.
  Page select(const VisibleIds& visible, std::string_view workspace_id, const std::optional<TaskStatus>& status,
              const std::optional<std::string>& entity_id, const std::optional<std::string>& mission_id,
              const PageQuery& page) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kStatuses = static_cast<uint32_t>(TaskStatus::Cancelled) + 1;

  std::vector<std::string> entities_;  // by slot
  std::unordered_map<std::string, uint32_t> entity_slots_;
  std::vector<std::string> missions_;  // by slot
  std::unordered_map<std::string, uint32_t> mission_slots_;
  std::vector<uint32_t> entity_of_;   // per task, its entity slot or kNone
  std::vector<uint32_t> mission_of_;  // per task, its mission slot or kNone
  // Keyed by entity (kNone first) and status; ranks are list positions.
  PageIndex by_entity_status_;
  // Keyed by mission slot, for the mission filter.
  PageIndex by_mission_;
};

using TaskIndexCache = VersionedIndex<TaskIndex>;

}  // namespace qv::gateway::api
