#pragma once
// The effective capability policy of one entity: the configuration's `[policy]` layer with the
// entity's own execution policies laid over it. The entity can narrow what the configuration
// allows and add to what needs approval; it can never reach past the configuration.

#include <optional>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/entity_resources.hpp"

namespace qv::gateway::policy {

// A new effective policy; cannot fail.
// - Allowed capabilities: the configured list, or all eight when the configuration lists none (an
//   unconfigured section restricts nothing); narrowed to the entity's list when that is not empty,
//   in the configured order with its repetitions. The result is complete: an empty list admits no
//   capability.
// - Allowed execution levels: the entity's list when it is not empty, less any level the
//   configuration's list (when not empty) leaves out, in the entity's order; otherwise the
//   configured list. An entity naming only levels the configuration leaves out gets none.
// - Approval-required capabilities: the configured list (order and repetitions kept), then each of
//   the entity's not yet in the list, in the entity's order.
// An entity whose three lists are empty counts as an entity without policies.
config::GlobalPolicyLayer merge_global_and_entity(const config::GlobalPolicyLayer& global,
                                                  const std::optional<ExecutionPolicies>& entity);

}  // namespace qv::gateway::policy
