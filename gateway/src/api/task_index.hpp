#pragma once
// A compact projection of the world's task list for the paged listing: per task its entity, mission
// and status as small numbers, rebuilt only when the list has changed. Walking a few bytes per task
// instead of each task's record and its heap-held ids keeps a listing over a very large world cheap.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/statuses.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::api {

class TaskIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Row {
    uint32_t entity = kNone;
    uint32_t mission = kNone;
    TaskStatus status = TaskStatus::Backlog;
  };

  TaskIndex(const std::vector<Task>& tasks, unsigned long long version);

  unsigned long long version() const { return version_; }
  // The positions, in list order, of the tasks visible in `workspace_id` (the visible entity ids
  // given) that pass the filters that are set; an entity or mission id that no task carries matches
  // nothing.
  std::vector<size_t> select(const VisibleIds& visible, std::string_view workspace_id,
                             const std::optional<TaskStatus>& status, const std::optional<std::string>& entity_id,
                             const std::optional<std::string>& mission_id) const;

 private:
  unsigned long long version_;
  std::vector<std::string> entities_;
  std::unordered_map<std::string, uint32_t> entity_slots_;
  std::unordered_map<std::string, uint32_t> mission_slots_;
  std::vector<Row> rows_;
};

// The index of the current list, shared by concurrent listings. Call `get` under the task list's
// read lock with the list and its version.
class TaskIndexCache {
 public:
  std::shared_ptr<const TaskIndex> get(const std::vector<Task>& tasks, unsigned long long version);

 private:
  std::mutex mutex_;
  std::shared_ptr<const TaskIndex> current_;
};

}  // namespace qv::gateway::api
