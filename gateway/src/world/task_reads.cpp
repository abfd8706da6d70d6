#include "gateway/src/world/task_reads.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace qv::gateway {

namespace {

// Where each mission's tasks are in the world's list, for the loops that ask every pass. Brought up
// to date from what the list's noted writes did (a create appends, an edit changes in place), so a
// list under steady writes is not walked again for each pass: at ten years, deriving it afresh was
// a second of a core under the list's read lock every pass, which every writer waited out. A write
// that did not say what it did, or another list, derives it again.
class MissionPositions {
 public:
  template <class Use>
  void use(const void* list, const std::vector<Task>& tasks, unsigned long long version,
           const ListJournal& journal, const Use& use) {
    std::lock_guard lock(mutex_);
    if (list != list_ || !follow(tasks, version, journal)) derive(tasks);
    list_ = list;
    version_ = version;
    use(std::as_const(*this));
  }

  // The positions of the tasks of `mission_id`, ascending; none when no task ever had it.
  const std::vector<uint32_t>* of(const std::string& mission_id) const {
    auto found = slot_of_.find(mission_id);
    return found == slot_of_.end() ? nullptr : &positions_[found->second];
  }

 private:
  static constexpr uint32_t kNone = static_cast<uint32_t>(-1);

  void derive(const std::vector<Task>& tasks) {
    slot_of_.clear();
    positions_.clear();
    slot_at_.assign(tasks.size(), kNone);
    for (size_t i = 0; i < tasks.size(); ++i) place(i, tasks[i]);
  }

  bool follow(const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
    if (list_ == nullptr) return false;
    if (version == version_) return true;
    const auto changes = journal.since(version_, tasks.size());
    if (!changes || changes->appended_from != slot_at_.size() || tasks.size() < slot_at_.size()) return false;
    for (size_t at : changes->changed) place(at, tasks[at]);
    slot_at_.resize(tasks.size(), kNone);
    for (size_t at = changes->appended_from; at < tasks.size(); ++at) place(at, tasks[at]);
    return true;
  }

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

  std::mutex mutex_;
  const void* list_ = nullptr;  // the list followed; none: nothing derived yet
  unsigned long long version_ = 0;
  std::unordered_map<std::string, uint32_t> slot_of_;  // a mission's id: its slot
  std::vector<std::vector<uint32_t>> positions_;       // by slot
  std::vector<uint32_t> slot_at_;                      // by position in the list: its mission's slot
};

}  // namespace

std::unordered_map<std::string, std::vector<Task>> tasks_of_missions(
    const ControlState& world, const std::unordered_set<std::string>& mission_ids) {
  std::unordered_map<std::string, std::vector<Task>> out;
  if (mission_ids.empty()) return out;
  static MissionPositions kept;
  world.tasks.read_journaled(
      [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
        kept.use(&world.tasks, tasks, version, journal, [&](const MissionPositions& positions) {
          for (const auto& id : mission_ids) {
            const std::vector<uint32_t>* found = positions.of(id);
            if (found == nullptr || found->empty()) continue;
            std::vector<Task>& own = out[id];
            own.reserve(found->size());
            for (uint32_t at : *found) own.push_back(tasks[at]);
          }
        });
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
