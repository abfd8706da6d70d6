#pragma once
// The ordered model routes (attempts) of one in-process run: the primary route, then one per
// fallback tier, from the task's kind, the run's preferred tier, the configuration's routing tables,
// the world's runtime overrides and its model mode. Computed once per run; nothing here calls a model.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/state/entity_runtime_context.hpp"

namespace qv::gateway {

class ControlState;

struct LlmAttempt {
  std::optional<std::string> tier;  // none when the route came straight from the task kind
  std::string base_url;
  std::string api_key_env;
  std::string model;
  std::optional<config::ModePreset> preset;

  bool operator==(const LlmAttempt&) const = default;
};

// The world's values a route depends on, read by `read_route_inputs` one lock at a time.
struct RouteInputs {
  std::string llm_mode;
  std::optional<config::TaskKindRoutingEntry> task_kind_override;
  std::map<std::string, config::ModelTierRoute> tier_overrides;
};
RouteInputs read_route_inputs(const ControlState& world, const std::optional<std::string>& task_kind);

struct LlmAttemptPlan {
  std::vector<LlmAttempt> attempts;  // never empty
  std::string llm_mode;
};

inline constexpr std::string_view kNoLlmRoute = "LLM resolution failed (no provider/config)";

// The attempts of a run, or `kNoLlmRoute`. Fallback tiers that resolve to nothing, or to a route
// (base URL, key variable, model) already in the list, are left out.
std::variant<LlmAttemptPlan, std::string> build_llm_attempts(const config::AppConfig& config,
                                                             const std::optional<std::string>& task_kind,
                                                             const ExecutionContext& context,
                                                             const RouteInputs& inputs);

// Request parameters of an attempt: the preset's values, else 0.3 and 4096.
float attempt_temperature(const LlmAttempt& attempt);
std::uint32_t attempt_max_tokens(const LlmAttempt& attempt);

}  // namespace qv::gateway
