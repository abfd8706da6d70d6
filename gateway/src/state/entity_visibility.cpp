/*
 * Decides what a workspace and its acting user may see, in two stages. Entities are first filtered
 * into a set of ids, and tasks and feed events are then judged by that set alone. The set must be
 * built for the same workspace id that is later passed with it, and built again once entities
 * change.
 */
#include "gateway/src/state/entity_visibility.hpp"

#include "common/text.hpp"

namespace qv::gateway {
namespace {

bool visible_by_entity(const std::optional<std::string>& entity_id, const VisibleIds& visible,
                       std::string_view workspace_id) {
  if (!entity_id) return workspace_id == "default";
  // An id left behind by a deleted entity is not in the set, so its records stay hidden, in
  // "default" too.
  return visible.contains(*entity_id);
}

}  // namespace

bool is_entity_visible(const Entity& entity, std::string_view workspace_id,
                       const std::optional<std::string>& actor) {
  if (ascii_iequals(entity.status, "deleted")) return false;
  std::string_view owner = entity.owner ? trim_ascii(*entity.owner) : std::string_view();
  if (owner.empty()) owner = "default";
  if (owner != workspace_id) return false;
  if (entity.is_personal) {
    // Without an actor or a recorded user, a personal entity is hidden even in its own workspace.
    return actor && entity.personal_user_id && *entity.personal_user_id == *actor;
  }
  return true;
}

VisibleIds entity_ids_for_workspace(const std::vector<Entity>& entities, std::string_view workspace_id,
                                    const std::optional<std::string>& actor) {
  VisibleIds ids;
  for (const auto& e : entities) {
    if (is_entity_visible(e, workspace_id, actor)) ids.insert(e.id);
  }
  return ids;
}

bool task_visible_in_workspace(const Task& task, const VisibleIds& visible, std::string_view workspace_id) {
  return visible_by_entity(task.entity_id, visible, workspace_id);
}

bool feed_visible_in_workspace(const OperatorFeedEvent& event, const VisibleIds& visible,
                               std::string_view workspace_id) {
  return visible_by_entity(event.entityId, visible, workspace_id);
}

}  // namespace qv::gateway
