/*
 * Decides by a fixed series of tests who may work on a task. The director check looks at the
 * heartbeat and the approval flag, asks the ownership check whether another loop has the task, and
 * then weighs entity, routing and agents. The answers are views of constants, so they outlive the
 * records they were drawn from.
 */
#include "gateway/src/missions/director_rules.hpp"

#include <algorithm>

namespace qv::gateway {

namespace {

bool is_true_text(std::string_view s) {
  if (s.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> specialized_loop_owner(const Task& task) {
  // Kinds are tested before the executable flag, so a personal to-do with executable set to true
  // stays with the person.
  if (task.task_kind && *task.task_kind == "agent-session-beat") return kMissionEngineOwned;
  if (task.task_kind && (*task.task_kind == kPersonalTaskKind || *task.task_kind == kToDoTaskKind))
    return kPersonOwned;
  if (task.task_kind && *task.task_kind == "reminder") return kReminderOwned;
  if (task.task_kind && *task.task_kind == "note") return kNoteKept;
  if (!task.metadata || !task.metadata->is_object()) return std::nullopt;
  auto it = task.metadata->find("executable");
  if (it == task.metadata->end()) return std::nullopt;
  if (it->is_boolean() && it->get<bool>()) return kTaskExecutorOwned;
  if (it->is_string() && is_true_text(it->get_ref<const std::string&>())) return kTaskExecutorOwned;
  return std::nullopt;
}

std::optional<std::string_view> director_can_run_task(const DirectorState& director,
                                                      const std::vector<Agent>& agents, const Task& task,
                                                      const Entity* entity, const config::AppConfig& config) {
  if (!director.heartbeatEnabled) return "director_heartbeat_disabled";
  if (task.requires_human_approval) return "task_requires_human_approval";
  if (auto owner = specialized_loop_owner(task)) return owner;
  // A null entity, or one without runtime settings, is no obstacle: only an explicit Off stops the
  // task here.
  if (entity && entity->entity_runtime &&
      entity->entity_runtime->heartbeat_mode == EntityHeartbeatMode::Off) {
    return "entity_heartbeat_off";
  }
  if (task.task_kind) {
    auto route = config.task_kinds.find(*task.task_kind);
    // Points at the route's optional director id. A kind without a route, or a route that names no
    // director, ties the task to no one.
    const auto* routed = route == config.task_kinds.end() ? nullptr : &route->second.director_id;
    if (routed && *routed && **routed != director.id) {
      return "task_routed_to_other_director";
    }
  }
  const bool has_agent =
      std::any_of(agents.begin(), agents.end(), [&](const Agent& a) { return a.groupId == director.id; });
  if (has_agent) return std::nullopt;
  return "director_has_no_agents";
}

}  // namespace qv::gateway
