#include "gateway/src/agent/model_route.hpp"

#include <algorithm>

#include "gateway/src/agent/execution_scope.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {
namespace {

std::optional<LlmAttempt> resolve_tier(const config::AppConfig& config, const std::string& tier,
                                       const RouteInputs& inputs) {
  const std::string& provider = config.llm_provider;
  const std::string& model = config.agent_default_model;
  auto it = inputs.tier_overrides.find(tier);
  const auto* chosen = it == inputs.tier_overrides.end() ? nullptr : &it->second;
  config::LlmRoute route;
  if (chosen && chosen->provider && chosen->model) {
    route = config::resolve_llm_for_task(config, std::nullopt, *chosen->provider, *chosen->model);
    route.mode = mode_preset(config, chosen->mode);
  } else {
    route = config::resolve_llm_for_tier(config, tier, provider, model);
  }
  if (route.model.empty() && route.base_url.empty()) return std::nullopt;
  return LlmAttempt{tier, route.base_url, route.api_key_env, route.model, route.mode};
}

}  // namespace

RouteInputs read_route_inputs(const ControlState& world, const std::optional<std::string>& task_kind) {
  RouteInputs in;
  in.llm_mode = world.llm_mode.copy();
  const std::string kind = task_kind.value_or("");
  in.task_kind_override = world.routing_task_kind_overrides.read(
      [&](const TaskKindOverrideMap& m) -> std::optional<config::TaskKindRoutingEntry> {
        auto it = m.find(kind);
        if (it == m.end()) return std::nullopt;
        return it->second;
      });
  in.tier_overrides = world.routing_model_tier_overrides.copy();
  return in;
}

std::variant<LlmAttemptPlan, std::string> build_llm_attempts(const config::AppConfig& config,
                                                             const std::optional<std::string>& task_kind,
                                                             const ExecutionContext& context,
                                                             const RouteInputs& inputs) {
  const std::string kind = task_kind.value_or("");
  std::optional<config::TaskKindRoutingEntry> configured;
  if (auto it = config.task_kinds.find(kind); it != config.task_kinds.end()) configured = it->second;
  const auto entry = merge_task_kind_routing_entry(configured, inputs.task_kind_override);

  std::optional<std::string> tier;
  if (entry && entry->generation_tier) {
    tier = entry->generation_tier;
  } else if (context.preferred_model_tier) {
    tier = context.preferred_model_tier;
  } else {
    std::optional<std::string_view> k;
    if (task_kind) k = *task_kind;
    tier = config::semantic_tier_for_task(config, k);
  }

  config::TierResolution plan;
  plan.generation_tier = tier;
  if (entry) {
    plan.review_tier = entry->review_tier;
    if (entry->fallback_tiers) plan.fallback_tiers = *entry->fallback_tiers;
  }
  std::optional<std::string_view> kind_view;
  if (task_kind) kind_view = *task_kind;
  const auto resolution = config::apply_mode_to_tier_resolution(config, inputs.llm_mode, kind_view, plan);

  std::optional<LlmAttempt> primary;
  if (!resolution.generation_tier) {
    config::LlmRoute route;
    if (!entry || !entry->provider || !entry->model) {
      route =
          config::resolve_llm_for_task(config, kind_view, config.llm_provider, config.agent_default_model);
    } else {
      route = config::resolve_llm_for_task(config, std::nullopt, *entry->provider, *entry->model);
      route.mode = mode_preset(config, entry->mode);
    }
    if (!route.model.empty() || !route.base_url.empty()) {
      primary = LlmAttempt{std::nullopt, route.base_url, route.api_key_env, route.model, route.mode};
    }
  } else {
    primary = resolve_tier(config, *resolution.generation_tier, inputs);
  }
  if (!primary) return std::string(kNoLlmRoute);

  LlmAttemptPlan out;
  out.llm_mode = inputs.llm_mode;
  out.attempts.push_back(std::move(*primary));
  for (const auto& f : resolution.fallback_tiers) {
    auto attempt = resolve_tier(config, f, inputs);
    if (!attempt) continue;
    bool duplicate = std::any_of(out.attempts.begin(), out.attempts.end(), [&](const LlmAttempt& a) {
      return a.base_url == attempt->base_url && a.api_key_env == attempt->api_key_env &&
             a.model == attempt->model;
    });
    if (!duplicate) out.attempts.push_back(std::move(*attempt));
  }
  return out;
}

float attempt_temperature(const LlmAttempt& attempt) {
  if (attempt.preset && attempt.preset->temperature) return *attempt.preset->temperature;
  return 0.3f;
}

std::uint32_t attempt_max_tokens(const LlmAttempt& attempt) {
  if (attempt.preset && attempt.preset->max_tokens) return *attempt.preset->max_tokens;
  return 4096;
}

}  // namespace qv::gateway
