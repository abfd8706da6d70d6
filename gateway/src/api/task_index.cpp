#include "gateway/src/api/task_index.hpp"

namespace qv::gateway::api {
namespace {

// The slot of `id`, added at the end of `names` when it is new.
uint32_t slot_of(std::unordered_map<std::string, uint32_t>& slots, std::vector<std::string>& names,
                 const std::string& id) {
  auto [it, added] = slots.try_emplace(id, static_cast<uint32_t>(names.size()));
  if (added) names.push_back(id);
  return it->second;
}

// The slot of the optional id `id` at position `i`, reusing the previous index's slot when that
// position held the same id (the common case: most of a list is unchanged between two versions).
uint32_t slot_at(const std::optional<std::string>& id, size_t i, const std::vector<uint32_t>* previous,
                 std::unordered_map<std::string, uint32_t>& slots, std::vector<std::string>& names,
                 uint32_t none) {
  if (!id) return none;
  if (previous && i < previous->size()) {
    const uint32_t was = (*previous)[i];
    if (was != none && names[was] == *id) return was;
  }
  return slot_of(slots, names, *id);
}

}  // namespace

TaskIndex::TaskIndex(const std::vector<Task>& tasks, const TaskIndex* previous) {
  if (previous) {
    // Ids no task carries any longer keep their slots: they match no task, as an unknown id would.
    entities_ = previous->entities_;
    entity_slots_ = previous->entity_slots_;
    missions_ = previous->missions_;
    mission_slots_ = previous->mission_slots_;
  }
  entity_of_.resize(tasks.size());
  mission_of_.resize(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    entity_of_[i] = slot_at(t.entity_id, i, previous ? &previous->entity_of_ : nullptr, entity_slots_, entities_, kNone);
    mission_of_[i] =
        slot_at(t.mission_id, i, previous ? &previous->mission_of_ : nullptr, mission_slots_, missions_, kNone);
  }
  std::vector<uint32_t> keys(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    // kNone + 1 wraps to 0: the tasks without an entity come first.
    keys[i] = (entity_of_[i] + 1) * kStatuses + static_cast<uint32_t>(tasks[i].status);
  }
  by_entity_status_ = PageIndex(std::move(keys), static_cast<uint32_t>(entities_.size() + 1) * kStatuses);
  std::vector<uint32_t> missions(mission_of_.size());
  for (size_t i = 0; i < mission_of_.size(); ++i) missions[i] = mission_of_[i] + 1;
  by_mission_ = PageIndex(std::move(missions), static_cast<uint32_t>(missions_.size() + 1));
}

TaskIndex::Page TaskIndex::select(const VisibleIds& visible, std::string_view workspace_id,
                                  const std::optional<TaskStatus>& status, const std::optional<std::string>& entity_id,
                                  const std::optional<std::string>& mission_id, const PageQuery& query) const {
  Page page;
  auto nothing = [&] {
    page.window = page_window(0, query);
    return page;
  };
  uint32_t want_entity = kNone;
  uint32_t want_mission = kNone;
  if (entity_id) {
    auto it = entity_slots_.find(*entity_id);
    if (it == entity_slots_.end()) return nothing();
    want_entity = it->second;
  }
  if (mission_id) {
    auto it = mission_slots_.find(*mission_id);
    if (it == mission_slots_.end()) return nothing();
    want_mission = it->second;
  }

  // Which (entity, status) keys pass: one visibility look-up per distinct entity, not per task.
  std::vector<char> admitted(by_entity_status_.key_count(), 0);
  for (uint32_t slot = 0; slot <= entities_.size(); ++slot) {
    const uint32_t entity = slot == 0 ? kNone : slot - 1;
    if (entity_id && entity != want_entity) continue;
    if (entity == kNone ? workspace_id != "default" : !visible.contains(entities_[entity])) continue;
    for (uint32_t s = 0; s < kStatuses; ++s) {
      if (status && s != static_cast<uint32_t>(*status)) continue;
      admitted[slot * kStatuses + s] = 1;
    }
  }

  if (mission_id) {
    const auto ranks = by_mission_.ranks_of(want_mission + 1);
    page.total = count_among(by_entity_status_, ranks, admitted);
    page.window = page_window(page.total, query);
    page.positions = slice_among(by_entity_status_, ranks, admitted, page.window.begin, page.window.end);
  } else {
    page.total = by_entity_status_.count(admitted);
    page.window = page_window(page.total, query);
    page.positions = by_entity_status_.slice(admitted, page.window.begin, page.window.end);
  }
  return page;
}

}  // namespace qv::gateway::api
