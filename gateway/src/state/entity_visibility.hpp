#pragma once
// Who may see an entity: the one rule every reader of the world applies, from control requests to
// the architect's inspection.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {

// Not deleted (status "deleted" in any letter case), owned by `workspace_id` (byte for byte; the
// owner trimmed, blank meaning "default"), and, when personal, belonging to `actor` exactly.
bool is_entity_visible(const Entity& entity, std::string_view workspace_id,
                       const std::optional<std::string>& actor);

using VisibleIds = std::unordered_set<std::string>;

// The ids of the visible entities of `entities`.
VisibleIds entity_ids_for_workspace(const std::vector<Entity>& entities, std::string_view workspace_id,
                                    const std::optional<std::string>& actor);

// Without an entity id: visible only in "default". With one (even empty): only when `visible` holds it.
bool task_visible_in_workspace(const Task& task, const VisibleIds& visible, std::string_view workspace_id);
bool feed_visible_in_workspace(const OperatorFeedEvent& event, const VisibleIds& visible,
                               std::string_view workspace_id);

}  // namespace qv::gateway
