#pragma once
// The routing records of the configuration file (`[routing]`, `[[agents.routing]]`). The world keeps
// override maps of the same records in its snapshot, so the two that travel there have a JSON form:
// every key in declaration order, null for an unset value.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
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

template <>
struct qv::json::RecordFields<qv::gateway::config::ModelTierRoute> {
  using T = qv::gateway::config::ModelTierRoute;
  static constexpr std::string_view name = "ModelTierRoute";
  static constexpr auto fields =
      std::make_tuple(nullable("provider", &T::provider), nullable("model", &T::model), nullable("mode", &T::mode));
};

template <>
struct qv::json::RecordFields<qv::gateway::config::TaskKindRoutingEntry> {
  using T = qv::gateway::config::TaskKindRoutingEntry;
  static constexpr std::string_view name = "TaskKindRoutingEntry";
  static constexpr auto fields = std::make_tuple(
      nullable("director_id", &T::director_id), nullable("provider", &T::provider), nullable("model", &T::model),
      nullable("mode", &T::mode), nullable("generation_tier", &T::generation_tier),
      nullable("review_tier", &T::review_tier), nullable("fallback_tiers", &T::fallback_tiers));
};
