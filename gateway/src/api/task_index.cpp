#include "gateway/src/api/task_index.hpp"

namespace qv::gateway::api {
namespace {

uint32_t slot_of(std::unordered_map<std::string, uint32_t>& slots, const std::string& id) {
  auto [it, added] = slots.try_emplace(id, static_cast<uint32_t>(slots.size()));
  return it->second;
}

}  // namespace

TaskIndex::TaskIndex(const std::vector<Task>& tasks, unsigned long long version) : version_(version) {
  rows_.reserve(tasks.size());
  for (const auto& t : tasks) {
    Row row;
    row.status = t.status;
    if (t.entity_id) {
      row.entity = slot_of(entity_slots_, *t.entity_id);
      if (row.entity == entities_.size()) entities_.push_back(*t.entity_id);
    }
    if (t.mission_id) row.mission = slot_of(mission_slots_, *t.mission_id);
    rows_.push_back(row);
  }
}

std::vector<size_t> TaskIndex::select(const VisibleIds& visible, std::string_view workspace_id,
                                      const std::optional<TaskStatus>& status,
                                      const std::optional<std::string>& entity_id,
                                      const std::optional<std::string>& mission_id) const {
  std::vector<size_t> out;
  uint32_t want_entity = kNone;
  uint32_t want_mission = kNone;
  if (entity_id) {
    auto it = entity_slots_.find(*entity_id);
    if (it == entity_slots_.end()) return out;
    want_entity = it->second;
  }
  if (mission_id) {
    auto it = mission_slots_.find(*mission_id);
    if (it == mission_slots_.end()) return out;
    want_mission = it->second;
  }
  // One look-up per distinct entity instead of one per task.
  std::vector<char> entity_visible(entities_.size());
  for (size_t i = 0; i < entities_.size(); ++i) entity_visible[i] = visible.contains(entities_[i]) ? 1 : 0;
  const bool without_entity_visible = workspace_id == "default";

  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    if (r.entity == kNone ? !without_entity_visible : !entity_visible[r.entity]) continue;
    if (status && r.status != *status) continue;
    if (entity_id && r.entity != want_entity) continue;
    if (mission_id && r.mission != want_mission) continue;
    out.push_back(i);
  }
  return out;
}

std::shared_ptr<const TaskIndex> TaskIndexCache::get(const std::vector<Task>& tasks, unsigned long long version) {
  {
    std::lock_guard lock(mutex_);
    if (current_ && current_->version() == version) return current_;
  }
  // Built outside the cache's mutex: concurrent listings of a changed list may each build one.
  auto fresh = std::make_shared<const TaskIndex>(tasks, version);
  std::lock_guard lock(mutex_);
  if (!current_ || current_->version() < version) current_ = fresh;
  return fresh;
}

}  // namespace qv::gateway::api
