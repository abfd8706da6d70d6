#pragma once
// The routing records of the configuration file (`[routing]`, `[[agents.routing]]`). The world keeps
// override maps of the same records in its snapshot, so the two that travel there have a JSON form:
// every key in declaration order, null for an unset value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway::config {

// Sampling settings of a named mode.
struct ModePreset {
  std::optional<float> temperature{};
  std::optional<std::uint32_t> max_tokens{};
  bool operator==(const ModePreset&) const = default;
};

// One named model tier. `provider` counts only when `model` is no alias.
struct ModelTierRoute {
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  std::optional<std::string> mode{};
  bool operator==(const ModelTierRoute&) const = default;
};

// How tasks of one kind are routed.
struct TaskKindRoutingEntry {
  std::optional<std::string> director_id{};
  std::optional<std::string> provider{};  // pinned route: only together with `model`
  std::optional<std::string> model{};
  std::optional<std::string> mode{};
  std::optional<std::string> generation_tier{};
  std::optional<std::string> review_tier{};
  std::optional<std::vector<std::string>> fallback_tiers{};
  bool operator==(const TaskKindRoutingEntry&) const = default;
};

// Sends a channel or a peer to one runtime agent.
struct RoutingRuleEntry {
  std::optional<std::string> channel{};
  std::optional<std::string> peer{};
  std::string agent_id{};
  bool operator==(const RoutingRuleEntry&) const = default;
};

}  // namespace qv::gateway::config

QV_JSON_CODEC(qv::gateway::config::ModelTierRoute);
QV_JSON_CODEC(qv::gateway::config::TaskKindRoutingEntry);
