#pragma once
// The one answer to "which workspace does this entity belong to": its `owner`, trimmed, with a blank
// or missing owner meaning "default". Every place that files an entity's records under a workspace
// (mirror folders, feed and action events, visibility) asks this, so they cannot disagree.

#include <string>

#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

std::string entity_workspace(const Entity& entity);

}  // namespace qv::gateway
