#include "gateway/src/state/entity_visibility.hpp"

#include "common/text.hpp"

namespace qv::gateway {

bool is_entity_visible(const Entity& entity, std::string_view workspace_id,
                       const std::optional<std::string>& actor) {
  if (ascii_iequals(entity.status, "deleted")) return false;
  std::string_view owner = entity.owner ? trim_ascii(*entity.owner) : std::string_view();
  if (owner.empty()) owner = "default";
  if (owner != workspace_id) return false;
  if (entity.is_personal) {
    return actor && entity.personal_user_id && *entity.personal_user_id == *actor;
  }
  return true;
}

}  // namespace qv::gateway
