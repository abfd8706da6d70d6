#pragma once
// What a caller may aim a heartbeat at: the entities visible to it, and the missions of those.

#include <optional>
#include <string>

#include "gateway/src/state/entity_visibility.hpp"

namespace qv::gateway {

class ControlState;

struct HeartbeatTargets {
  VisibleIds entities;
  VisibleIds missions;
};

// The visible entities of `workspace_id` for `actor`, and their missions.
HeartbeatTargets visible_heartbeat_targets(const ControlState& world, std::string_view workspace_id,
                                           const std::optional<std::string>& actor);

// A beat without a target, or one aimed at a visible entity (or a mission of one).
bool heartbeat_target_visible(const std::optional<std::string>& target_kind,
                              const std::optional<std::string>& target_id, const HeartbeatTargets& targets);

}  // namespace qv::gateway
