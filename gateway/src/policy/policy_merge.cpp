/*
 * Builds a fresh layer from the configured one and the entity's policies, leaving both inputs
 * unchanged. Each of the three lists is settled on its own: capabilities and levels can only
 * shrink where the configuration names some, approvals can only grow. The planner judges an
 * entity's action by the result.
 */
#include "gateway/src/policy/policy_merge.hpp"

#include <algorithm>
#include <utility>

namespace qv::gateway::policy {
namespace {

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

config::GlobalPolicyLayer merge_global_and_entity(const config::GlobalPolicyLayer& global,
                                                  const std::optional<ExecutionPolicies>& entity) {
  config::GlobalPolicyLayer merged;

  merged.allowed_capabilities =
      global.allowed_capabilities.empty() ? all_capabilities() : global.allowed_capabilities;
  if (entity && !entity->allowed_capabilities.empty()) {
    merged.allowed_capabilities =
        intersect_capabilities(std::move(merged.allowed_capabilities), entity->allowed_capabilities);
  }

  // The entity picks its own levels, but only among those the configuration allows: taking its
  // list wholesale would let an entity record grant itself levels the operator withheld.
  if (entity && !entity->allowed_execution_levels.empty()) {
    for (ExecutionLevel level : entity->allowed_execution_levels) {
      // An empty configured list lets each level through. Nothing removes repeats, so a level the
      // entity names twice is kept twice.
      if (global.allowed_execution_levels.empty() || contains(global.allowed_execution_levels, level)) {
        merged.allowed_execution_levels.push_back(level);
      }
    }
  } else {
    merged.allowed_execution_levels = global.allowed_execution_levels;
  }

  merged.approval_required_capabilities = global.approval_required_capabilities;
  if (entity) {
    for (CapabilityId cap : entity->approval_required_capabilities) {
      // Searches the list as it grows, so the entity's own repeats are dropped too: configured {A,
      // A} with entity {B, B, A} gives {A, A, B}.
      if (!contains(merged.approval_required_capabilities, cap))
        merged.approval_required_capabilities.push_back(cap);
    }
  }
  return merged;
}

}  // namespace qv::gateway::policy
