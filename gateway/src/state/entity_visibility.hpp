#pragma once
// Who may see an entity: the one rule every reader of the world applies, from control requests to
// the architect's inspection.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

// Not deleted (status "deleted" in any letter case), owned by `workspace_id` (byte for byte; the
// owner trimmed, blank meaning "default"), and, when personal, belonging to `actor` exactly.
bool is_entity_visible(const Entity& entity, std::string_view workspace_id,
                       const std::optional<std::string>& actor);

}  // namespace qv::gateway
