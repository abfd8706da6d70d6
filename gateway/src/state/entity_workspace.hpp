#pragma once
// The one answer to "which workspace does this entity belong to": its `owner`, trimmed, with a blank
// or missing owner meaning "default". Every place that files an entity's records under a workspace
// (mirror folders, feed and action events, visibility) asks this, so they cannot disagree.

#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

std::string entity_workspace(const Entity& entity);

// The workspace of each of `entities`, by entity id (the first entity with an id counts).
using EntityWorkspaces = std::unordered_map<std::string, std::string>;
EntityWorkspaces entity_workspaces(const std::vector<Entity>& entities);

}  // namespace qv::gateway
