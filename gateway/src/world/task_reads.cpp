#include "gateway/src/world/task_reads.hpp"

#include <cstdint>

#include "common/list_memo.hpp"

namespace qv::gateway {

std::vector<Task> tasks_of_mission(const ControlState& world, std::string_view mission_id) {
  return world.tasks.read([&](const std::vector<Task>& tasks) {
    std::vector<Task> out;
    for (const auto& t : tasks) {
      if (t.mission_id && *t.mission_id == mission_id) out.push_back(t);
    }
    return out;
  });
}

std::unordered_map<std::string, std::vector<Task>> tasks_of_missions(
    const ControlState& world, const std::unordered_set<std::string>& mission_ids) {
  std::unordered_map<std::string, std::vector<Task>> out;
  if (mission_ids.empty()) return out;
  // Where each mission's tasks are, kept while the list is unchanged: the loops that ask every pass
  // walk the list once per change, not once per pass.
  using ByMission = std::unordered_map<std::string, std::vector<uint32_t>>;
  static ListMemo<ByMission> memo;
  world.tasks.read_versioned([&](const std::vector<Task>& tasks, unsigned long long version) {
    auto derive = [&] {
      ByMission by_mission;
      for (size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i].mission_id) by_mission[*tasks[i].mission_id].push_back(static_cast<uint32_t>(i));
      }
      return by_mission;
    };
    memo.use(version, derive, [&](const ByMission& by_mission) {
      for (const auto& id : mission_ids) {
        auto found = by_mission.find(id);
        if (found == by_mission.end()) continue;
        std::vector<Task>& own = out[id];
        own.reserve(found->second.size());
        for (uint32_t at : found->second) own.push_back(tasks[at]);
      }
    });
  });
  return out;
}

}  // namespace qv::gateway
