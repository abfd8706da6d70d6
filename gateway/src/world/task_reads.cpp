#include "gateway/src/world/task_reads.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/page_index.hpp"

namespace qv::gateway {

namespace {

// Where each mission's tasks are in the world's list, for the loops that ask every pass. Brought up
// to date from what the list's noted writes did (a create appends, an edit changes in place), so a
// list under steady writes is not walked again for each pass: at ten years, deriving it afresh was
// a second of a core under the list's read lock every pass, which every writer waited out. A write
// that did not say what it did, or another list, derives it again.
class MissionPositions {
 public:
  MissionPositions(const void* list, const std::vector<Task>& tasks) : list_(list) {
    slot_at_.assign(tasks.size(), kNone);
    for (size_t i = 0; i < tasks.size(); ++i) place(i, tasks[i]);
  }

  // Follows the writes to `list` since version `at`, the one these positions are of; false, before
  // anything changes, when the writes cannot say what they did or `list` is another list.
  bool follow(const void* list, const std::vector<Task>& tasks, unsigned long long at,
              const ListJournal& journal) {
    if (list != list_) return false;
    const auto changes = journal.since(at, tasks.size());
    if (!changes || changes->appended_from != slot_at_.size() || tasks.size() < slot_at_.size()) return false;
    for (size_t position : changes->changed) place(position, tasks[position]);
    slot_at_.resize(tasks.size(), kNone);
    for (size_t position = changes->appended_from; position < tasks.size(); ++position) {
      place(position, tasks[position]);
    }
    return true;
  }

  // The positions of the tasks of `mission_id`, ascending; none when no task ever had it.
  const std::vector<uint32_t>* of(const std::string& mission_id) const {
    auto found = slot_of_.find(mission_id);
    return found == slot_of_.end() ? nullptr : &positions_[found->second];
  }

 private:
  static constexpr uint32_t kNone = static_cast<uint32_t>(-1);

  // Files the task at `at` under its mission, moving it from the one it was under.
  void place(size_t at, const Task& task) {
    uint32_t now = kNone;
    if (task.mission_id) {
      auto [found, added] = slot_of_.try_emplace(*task.mission_id, static_cast<uint32_t>(positions_.size()));
      if (added) positions_.emplace_back();
      now = found->second;
    }
    const uint32_t was = slot_at_[at];
    if (now == was) return;
    const auto position = static_cast<uint32_t>(at);
    if (was != kNone) {
      auto& from = positions_[was];
      from.erase(std::lower_bound(from.begin(), from.end(), position));
    }
    if (now != kNone) {
      auto& to = positions_[now];
      to.insert(std::lower_bound(to.begin(), to.end(), position), position);
    }
    slot_at_[at] = now;
  }

  const void* list_;                                   // the list these positions are in
  std::unordered_map<std::string, uint32_t> slot_of_;  // a mission's id: its slot
  std::vector<std::vector<uint32_t>> positions_;       // by slot
  std::vector<uint32_t> slot_at_;                      // by position in the list: its mission's slot
};

}  // namespace

std::unordered_map<std::string, std::vector<Task>> tasks_of_missions(
    const ControlState& world, const std::unordered_set<std::string>& mission_ids) {
  std::unordered_map<std::string, std::vector<Task>> out;
  if (mission_ids.empty()) return out;
  static VersionedIndex<MissionPositions> kept;
  world.tasks.read_journaled(
      [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
        const std::shared_ptr<const MissionPositions> positions = kept.get(
            version, [&](const MissionPositions*) { return MissionPositions(&world.tasks, tasks); },
            [&](MissionPositions& held, unsigned long long at) {
              return held.follow(&world.tasks, tasks, at, journal);
            });
        for (const auto& id : mission_ids) {
          const std::vector<uint32_t>* found = positions->of(id);
          if (found == nullptr || found->empty()) continue;
          std::vector<Task>& own = out[id];
          own.reserve(found->size());
          for (uint32_t at : *found) own.push_back(tasks[at]);
        }
      });
  return out;
}

std::vector<Task> tasks_of_mission(const ControlState& world, std::string_view mission_id) {
  // From the same kept positions: the review loops ask this of each mission every pass, and a walk
  // of every task for each was most of what such a pass cost at ten years.
  auto of = tasks_of_missions(world, {std::string(mission_id)});
  auto found = of.find(std::string(mission_id));
  return found == of.end() ? std::vector<Task>{} : std::move(found->second);
}

}  // namespace qv::gateway
