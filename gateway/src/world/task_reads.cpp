#include "gateway/src/world/task_reads.hpp"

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
  world.tasks.read([&](const std::vector<Task>& tasks) {
    for (const auto& t : tasks) {
      if (!t.mission_id) continue;
      if (auto it = mission_ids.find(*t.mission_id); it != mission_ids.end()) out[*it].push_back(t);
    }
  });
  return out;
}

}  // namespace qv::gateway
