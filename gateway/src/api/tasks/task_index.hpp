#pragma once
// A compact projection of the world's task list for the paged listing: per task its entity, mission,
// kind and status as small numbers, brought up to date when the list has changed. A listing counts its
// matches from per-key totals and reads only the positions of its page (page_index.hpp), so its cost
// follows the page, not the number of tasks; after writes that said what they did (appends, changes
// in place: Guarded::write_noted) the index follows those, and only after other writes is it
// derived from the whole list again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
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

  // Brings this index, made at `version` of the list, up to `tasks` by what the writes since did,
  // when `journal` knows it (true); otherwise changes nothing (false).
  bool follow(const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal);

  size_t size() const { return by_mission_.size(); }

  // The positions, ascending, of the tasks whose mission is `mission_id`; none when no task has it.
  std::span<const uint32_t> positions_of_mission(const std::string& mission_id) const;
  // The same for the tasks whose kind is `task_kind`, as stored.
  std::span<const uint32_t> positions_of_kind(const std::string& task_kind) const;
  // How many tasks of the entity `entity_id` are in `status`; 0 when no task has the entity.
  size_t count_of_entity(const std::string& entity_id, TaskStatus status) const;
  // The ids of the entities that have a task in a status for which `wanted` holds, in no set order:
  // a pass over the entities tasks name (a few numbers each), not over the tasks.
  template <class Wanted>
  std::vector<std::string> entities_having(Wanted&& wanted) const {
    std::vector<std::string> out;
    const uint32_t keys = by_entity_status_.key_count();
    for (uint32_t slot = 0; slot < entities_->by_slot.size(); ++slot) {
      for (uint32_t s = 0; s < kStatuses; ++s) {
        const uint32_t key = entity_status_key(slot, static_cast<TaskStatus>(s));
        if (key < keys && wanted(static_cast<TaskStatus>(s)) && !by_entity_status_.ranks_of(key).empty()) {
          out.push_back(entities_->by_slot[slot]);
          break;
        }
      }
    }
    return out;
  }

  struct Page {
    PageWindow window;
    uint64_t total = 0;
    std::vector<uint32_t> positions;  // in the task list, in list order
  };
  // The filters of a listing; each one that is set must match.
  struct Filter {
    std::optional<TaskStatus> status;
    std::optional<std::string> entity_id;
    std::optional<std::string> mission_id;
    std::optional<std::string> task_kind;
  };
  // The tasks visible in `workspace_id` (the visible entity ids given) that pass the filters that
  // are set, counted, and the positions of those `page` selects; an entity id, mission id or kind that
  // no task carries matches nothing.
  Page select(const VisibleIds& visible, std::string_view workspace_id, const Filter& filter,
              const PageQuery& page) const;
  // The same, serving the places [begin, end) among the matches that `places(total)` answers for
  // their number: for a listing paged by another count than the live matches' (committed_page.hpp).
  // The window is the caller's.
  Page select_places(const VisibleIds& visible, std::string_view workspace_id, const Filter& filter,
                     const std::function<std::pair<uint64_t, uint64_t>(uint64_t)>& places) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kStatuses = static_cast<uint32_t>(TaskStatus::Cancelled) + 1;

  // Ids by slot and slots by id. Only ever grown, and shared between the versions of the index
  // until one needs a new id (a new entity or mission is rare next to task writes).
  struct Names {
    std::vector<std::string> by_slot;
    std::unordered_map<std::string, uint32_t> slots;
  };

  // The slot of `id`, added (to a copy of `names` first, when it is shared) when it is new.
  static uint32_t slot_of(std::shared_ptr<const Names>& names, bool& own, const std::string& id);
  uint32_t entity_at(size_t position) const;   // its slot, or kNone
  uint32_t mission_at(size_t position) const;  // its slot, or kNone
  uint32_t kind_at(size_t position) const;     // its slot, or kNone
  // The keys of a task whose slots are known.
  static uint32_t entity_status_key(uint32_t entity, TaskStatus status);

  std::shared_ptr<const Names> entities_ = std::make_shared<Names>();
  std::shared_ptr<const Names> missions_ = std::make_shared<Names>();
  std::shared_ptr<const Names> kinds_ = std::make_shared<Names>();
  // Keyed by entity (kNone first) and status; ranks are list positions.
  PageIndex by_entity_status_;
  // Keyed by mission slot (kNone first), for the mission filter.
  PageIndex by_mission_;
  // Keyed by task kind slot (kNone first), for the kind filter.
  PageIndex by_kind_;
};

using TaskIndexCache = VersionedIndex<TaskIndex>;

}  // namespace qv::gateway::api
