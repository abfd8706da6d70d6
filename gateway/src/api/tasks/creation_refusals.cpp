/*
 * Turns the bare status of a refused task placement into an error answer with a reason, by looking
 * at the missions again and naming the first rule that does not hold.
 */
#include "gateway/src/api/tasks/creation_refusals.hpp"

#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {

Response task_placement_refusal(const ControlState& world, std::string_view workspace_id,
                                const std::optional<std::string>& entity_id,
                                const std::optional<std::string>& mission_id, int status) {
  if (status == 403) return error_response(status, "The entity is not visible to your workspace");
  std::optional<std::string> entity = entity_id;
  if (mission_id) {
    // The creators take the first mission of this id, and so does the reason.
    const std::optional<std::string> owner =
        world.missions.read([&](const std::vector<Mission>& missions) -> std::optional<std::string> {
          // Distinguishes an unknown mission, which yields none, from a known one, whose entity id
          // is returned for the comparison below.
          for (const auto& m : missions) {
            if (m.id == *mission_id) return m.entity_id;
          }
          return std::nullopt;
        });
    if (!owner) return error_response(status, "No mission with the given mission id");
    if (entity && *entity != *owner) return error_response(status, "The mission belongs to another entity");
    // Without a given entity the mission's own is taken, so the final message is about that entity
    // rather than a missing one.
    if (!entity) entity = owner;
  }
  if (!entity) {
    if (workspace_id != "default") {
      return error_response(status, "Outside the default workspace a task needs an entity");
    }
    return error_response(status, "The task's entity or mission is not valid");
  }
  return error_response(status, "No entity with this entity id");
}

}  // namespace qv::gateway::api
