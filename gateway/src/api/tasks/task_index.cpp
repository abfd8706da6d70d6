/*
 * Turns each task's entity, mission and kind into small slot numbers, and files its list position
 * under keys made from them in three indexes that always cover the same positions. The constructor
 * derives those keys from the whole list, while follow rewrites and appends just the ones a
 * journal reports. A listing first marks which entity and status keys are admitted, narrows by
 * mission or kind where asked, counts the matches and then reads one page of positions. Names
 * tables are shared between index versions and copied before the first new id goes in.
 */
#include "gateway/src/api/tasks/task_index.hpp"

#include <algorithm>
#include <iterator>

namespace qv::gateway::api {

uint32_t TaskIndex::slot_of(std::shared_ptr<const Names>& names, bool& own, const std::string& id) {
  if (auto it = names->slots.find(id); it != names->slots.end()) return it->second;
  if (!own) {
    // The copy is made at most once per table in one build or follow, since `own` stays true for
    // later new ids. Other holders keep the old table, which never changes under them.
    names = std::make_shared<Names>(*names);
    own = true;
  }
  // Owned here, so no other version of the index reads it.
  auto& grown = const_cast<Names&>(*names);
  // The slot is the table's length before the push, so by_slot[slot] gives the id back: with two
  // ids held, the new one gets slot 2.
  const auto slot = static_cast<uint32_t>(grown.by_slot.size());
  grown.slots.emplace(id, slot);
  grown.by_slot.push_back(id);
  return slot;
}

uint32_t TaskIndex::entity_at(size_t position) const {
  // kNone + 1 wraps to 0, and back.
  return by_entity_status_.key_at(position) / kStatuses - 1;
}

uint32_t TaskIndex::mission_at(size_t position) const {
  return by_mission_.key_at(position) - 1;
}

std::span<const uint32_t> TaskIndex::positions_of_mission(const std::string& mission_id) const {
  auto it = missions_->slots.find(mission_id);
  if (it == missions_->slots.end()) return {};
  // Key 0 holds the tasks without a mission, so slot 0 is found under key 1.
  return by_mission_.ranks_of(it->second + 1);
}

std::span<const uint32_t> TaskIndex::positions_of_kind(const std::string& task_kind) const {
  auto it = kinds_->slots.find(task_kind);
  if (it == kinds_->slots.end()) return {};
  return by_kind_.ranks_of(it->second + 1);
}

uint32_t TaskIndex::kind_at(size_t position) const {
  return by_kind_.key_at(position) - 1;
}

uint32_t TaskIndex::entity_status_key(uint32_t entity, TaskStatus status) {
  // kNone + 1 wraps to 0: the tasks without an entity come first.
  return (entity + 1) * kStatuses + static_cast<uint32_t>(status);
}

TaskIndex::TaskIndex(const std::vector<Task>& tasks, const TaskIndex* previous) {
  // Ids no task carries any longer keep their slots: they match no task, as an unknown id would.
  if (previous) {
    entities_ = previous->entities_;
    missions_ = previous->missions_;
    kinds_ = previous->kinds_;
  }
  bool own_entities = false;
  bool own_missions = false;
  bool own_kinds = false;
  // The slot of the optional id at position `i`, reusing the previous index's slot when that
  // position held the same id (the common case: most of a list is unchanged between two versions).
  auto slot_at = [&](const std::optional<std::string>& id, size_t i, std::shared_ptr<const Names>& names,
                     bool& own, uint32_t (TaskIndex::*previous_at)(size_t) const) {
    if (!id) return kNone;
    if (previous && i < previous->size()) {
      const uint32_t was = (previous->*previous_at)(i);
      // The previous slot is valid in `names` because that table began as the previous one and has
      // only grown. Comparing the id catches a position that now holds another task.
      if (was != kNone && names->by_slot[was] == *id) return was;
    }
    return slot_of(names, own, *id);
  };
  std::vector<uint32_t> keys(tasks.size());
  std::vector<uint32_t> missions(tasks.size());
  std::vector<uint32_t> kinds(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    const uint32_t entity = slot_at(t.entity_id, i, entities_, own_entities, &TaskIndex::entity_at);
    keys[i] = entity_status_key(entity, t.status);
    missions[i] = slot_at(t.mission_id, i, missions_, own_missions, &TaskIndex::mission_at) + 1;
    kinds[i] = slot_at(t.task_kind, i, kinds_, own_kinds, &TaskIndex::kind_at) + 1;
  }
  // The key counts are taken after the loop, once every new id has its slot. The extra one is for
  // tasks without an id: two entities need 3 * kStatuses keys.
  by_entity_status_ =
      PageIndex(std::move(keys), static_cast<uint32_t>(entities_->by_slot.size() + 1) * kStatuses);
  by_mission_ = PageIndex(std::move(missions), static_cast<uint32_t>(missions_->by_slot.size() + 1));
  by_kind_ = PageIndex(std::move(kinds), static_cast<uint32_t>(kinds_->by_slot.size() + 1));
}

bool TaskIndex::follow(const std::vector<Task>& tasks, unsigned long long version,
                       const ListJournal& journal) {
  const std::optional<ListChanges> changes = journal.since(version, tasks.size());
  // Checked before any key or name is touched, so a false answer leaves the index as it was. The
  // appended tasks must start exactly where this index ends.
  if (!changes || changes->appended_from != size()) return false;
  bool own_entities = false;
  bool own_missions = false;
  bool own_kinds = false;
  auto slot = [&](const std::optional<std::string>& id, std::shared_ptr<const Names>& names, bool& own) {
    return id ? slot_of(names, own, *id) : kNone;
  };
  auto keys_of = [&](const Task& t) {
    const uint32_t entity = slot(t.entity_id, entities_, own_entities);
    const uint32_t mission = slot(t.mission_id, missions_, own_missions);
    const uint32_t kind = slot(t.task_kind, kinds_, own_kinds);
    // Widened after the slots are settled and before the keys are used, because a new id's key
    // lies past the old key count.
    by_entity_status_.widen(static_cast<uint32_t>(entities_->by_slot.size() + 1) * kStatuses);
    by_mission_.widen(static_cast<uint32_t>(missions_->by_slot.size() + 1));
    by_kind_.widen(static_cast<uint32_t>(kinds_->by_slot.size() + 1));
    return std::tuple(entity_status_key(entity, t.status), mission + 1, kind + 1);
  };
  for (size_t p : changes->changed) {
    const auto [key, mission, kind] = keys_of(tasks[p]);
    by_entity_status_.set_key(p, key);
    by_mission_.set_key(p, mission);
    by_kind_.set_key(p, kind);
  }
  // Appended in list order to all three indexes, so that a rank stays equal to the task's position
  // in the list.
  for (size_t p = changes->appended_from; p < tasks.size(); ++p) {
    const auto [key, mission, kind] = keys_of(tasks[p]);
    by_entity_status_.append(key);
    by_mission_.append(mission);
    by_kind_.append(kind);
  }
  return true;
}

size_t TaskIndex::count_of_entity(const std::string& entity_id, TaskStatus status) const {
  auto it = entities_->slots.find(entity_id);
  if (it == entities_->slots.end()) return 0;
  const uint32_t key = entity_status_key(it->second, status);
  return key < by_entity_status_.key_count() ? by_entity_status_.ranks_of(key).size() : 0;
}

TaskIndex::Page TaskIndex::select(const VisibleIds& visible, std::string_view workspace_id,
                                  const Filter& filter, const PageQuery& query) const {
  PageWindow window;
  Page page = select_places(visible, workspace_id, filter, [&](uint64_t total) {
    // The window depends on the total, which is known only inside select_places; it calls this
    // once on every path, so `window` is set by the time it returns.
    window = page_window(total, query);
    return std::pair{window.begin, window.end};
  });
  page.window = window;
  return page;
}

TaskIndex::Page TaskIndex::select_places(
    const VisibleIds& visible, std::string_view workspace_id, const Filter& filter,
    const std::function<std::pair<uint64_t, uint64_t>(uint64_t)>& places) const {
  const std::optional<TaskStatus>& status = filter.status;
  const std::optional<std::string>& entity_id = filter.entity_id;
  const std::optional<std::string>& mission_id = filter.mission_id;
  const std::optional<std::string>& task_kind = filter.task_kind;
  Page page;
  auto nothing = [&] {
    // The caller still gets its call, with a total of 0, so it can work out its window for an
    // empty result.
    places(0);
    return page;
  };
  uint32_t want_entity = kNone;
  uint32_t want_mission = kNone;
  if (entity_id) {
    auto it = entities_->slots.find(*entity_id);
    if (it == entities_->slots.end()) return nothing();
    want_entity = it->second;
  }
  if (mission_id) {
    auto it = missions_->slots.find(*mission_id);
    if (it == missions_->slots.end()) return nothing();
    want_mission = it->second;
  }
  uint32_t want_kind = kNone;
  if (task_kind) {
    auto it = kinds_->slots.find(*task_kind);
    if (it == kinds_->slots.end()) return nothing();
    want_kind = it->second;
  }

  // Which (entity, status) keys pass: one visibility look-up per distinct entity, not per task.
  std::vector<char> admitted(by_entity_status_.key_count(), 0);
  // Slot 0 stands for no entity and slot n for entity n - 1, hence the <=. This matches
  // entity_status_key, so slot * kStatuses + s is the very key a task is filed under.
  for (uint32_t slot = 0; slot <= entities_->by_slot.size(); ++slot) {
    const uint32_t entity = slot == 0 ? kNone : slot - 1;
    if (entity_id && entity != want_entity) continue;
    // Tasks without an entity show only in the default workspace; an entity filter has already
    // skipped them above.
    if (entity == kNone ? workspace_id != "default" : !visible.contains(entities_->by_slot[entity])) continue;
    for (uint32_t s = 0; s < kStatuses; ++s) {
      if (status && s != static_cast<uint32_t>(*status)) continue;
      admitted[slot * kStatuses + s] = 1;
    }
  }

  // The mission and kind filters narrow the ranks first; with both, to the ranks they share.
  std::vector<uint32_t> both;
  std::span<const uint32_t> ranks;
  if (mission_id && task_kind) {
    const auto of_mission = by_mission_.ranks_of(want_mission + 1);
    const auto of_kind = by_kind_.ranks_of(want_kind + 1);
    // Both inputs must be ascending, as ranks are: mission positions 1, 4, 7 and kind positions 4,
    // 5, 7 leave 4, 7. `ranks` then views `both`, which has to outlive it.
    std::set_intersection(of_mission.begin(), of_mission.end(), of_kind.begin(), of_kind.end(),
                          std::back_inserter(both));
    ranks = both;
  } else if (mission_id) {
    ranks = by_mission_.ranks_of(want_mission + 1);
  } else if (task_kind) {
    ranks = by_kind_.ranks_of(want_kind + 1);
  }

  // Asks whether a filter is set, not whether `ranks` is empty: an empty set under a filter means
  // no match, not an unfiltered listing.
  if (mission_id || task_kind) {
    page.total = count_among(by_entity_status_, ranks, admitted);
    const auto [begin, end] = places(page.total);
    // `begin` and `end` count among the matches, not in the list: with matches at 2, 5 and 9,
    // places 1 to 3 give positions 5 and 9.
    page.positions = slice_among(by_entity_status_, ranks, admitted, begin, end);
  } else {
    page.total = by_entity_status_.count(admitted);
    const auto [begin, end] = places(page.total);
    page.positions = by_entity_status_.slice(admitted, begin, end);
  }
  return page;
}

}  // namespace qv::gateway::api
