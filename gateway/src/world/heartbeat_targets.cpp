/*
 * Collects the visible entity and mission ids once, so that many beats can then be tested by set
 * lookup without reading the world again.
 */
#include "gateway/src/world/heartbeat_targets.hpp"

#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

HeartbeatTargets visible_heartbeat_targets(const ControlState& world, std::string_view workspace_id,
                                           const std::optional<std::string>& actor) {
  HeartbeatTargets out;
  out.entities = world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, workspace_id, actor);
  });
  // The entities must be gathered first, as a mission counts only through its entity.
  world.missions.read([&](const std::vector<Mission>& missions) {
    for (const auto& m : missions) {
      if (out.entities.contains(m.entity_id)) out.missions.insert(m.id);
    }
  });
  return out;
}

bool heartbeat_target_visible(const std::optional<std::string>& target_kind,
                              const std::optional<std::string>& target_id, const HeartbeatTargets& targets) {
  if (!target_id) return true;
  // An entity id matches whatever the kind says; a mission id needs the kind "mission".
  if (targets.entities.contains(*target_id)) return true;
  return target_kind && *target_kind == "mission" && targets.missions.contains(*target_id);
}

}  // namespace qv::gateway
