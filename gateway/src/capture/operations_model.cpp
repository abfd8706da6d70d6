/*
 * Works out which provider, model, base URL and key variable serve the operations agent.
 * operations_capture_preferences picks a pair of names, resolve_llm_for_preference turns such a
 * pair into a lane, first from the configuration and then from the providers stored in the world,
 * and resolve_operations_llm chains the two. Each world list is read in one `read` call that
 * returns copies, so nothing points into a list once its lock is gone.
 */
#include "gateway/src/capture/operations_model.hpp"

#include "common/unicode.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/state/model_settings.hpp"

namespace qv::gateway {
namespace {

constexpr std::string_view kOperationsAgentId = "ops-coordinator";
constexpr std::string_view kOperationsGroup = "operations";
constexpr std::string_view kFallbackProvider = "openai";
constexpr std::string_view kFallbackModel = "brain-default";
// Aliases may point at each other; a lane is never followed further than this.
constexpr int kMaxAliasHops = 5;

std::string or_fallback(const std::string& value, std::string_view fallback) {
  return is_blank_unicode(value) ? std::string(fallback) : value;
}

}  // namespace

std::pair<std::string, std::string> operations_capture_preferences(const ControlState& world,
                                                                   const config::AppConfig& config) {
  // Two passes, so the agent with the exact id wins even when another agent of the group stands
  // before it in the list.
  auto chosen = world.agents.read([](const std::vector<Agent>& agents) -> std::optional<Agent> {
    for (const auto& a : agents) {
      if (a.id == kOperationsAgentId) return a;
    }
    for (const auto& a : agents) {
      if (a.groupId == kOperationsGroup) return a;
    }
    return std::nullopt;
  });
  if (chosen) {
    const bool provider_set = !is_blank_unicode(chosen->preferredProvider);
    const bool model_set = !is_blank_unicode(chosen->preferredModel);
    // The configured default model plays no part here: a set provider with a blank model gives
    // "brain-default" even when agent_default_model names something else.
    if (provider_set) {
      return {chosen->preferredProvider, model_set ? chosen->preferredModel : std::string(kFallbackModel)};
    }
    if (model_set) return {or_fallback(config.llm_provider, kFallbackProvider), chosen->preferredModel};
  }
  return {or_fallback(config.llm_provider, kFallbackProvider),
          or_fallback(config.agent_default_model, kFallbackModel)};
}

std::optional<ResolvedLlmPreference> resolve_llm_for_preference(const config::AppConfig& config,
                                                                const ControlState& world,
                                                                std::string_view provider_preference,
                                                                std::string_view model_preference) {
  ResolvedLlmPreference out;
  out.requested_provider = std::string(provider_preference);
  out.requested_model = std::string(model_preference);

  // The configuration is asked first, so it hides a stored provider of the same name.
  if (config::resolve_llm_provider_from_config(config, provider_preference)) {
    auto lane = config::resolve_llm_for_task(config, std::nullopt, provider_preference, model_preference);
    out.provider = std::string(provider_preference);
    out.model = std::move(lane.model);
    out.base_url = std::move(lane.base_url);
    out.api_key_env = std::move(lane.api_key_env);
    // An unknown name or an alias to itself ends the walk early, and the bound ends a cycle: with
    // a pointing to b and b to a, five hops from a stop at b.
    for (int hop = 0; hop < kMaxAliasHops; ++hop) {
      auto alias = config.llm_models.find(out.model);
      if (alias == config.llm_models.end() || alias->second.model == out.model) break;
      out.model = alias->second.model;
      out.provider = alias->second.provider;
      // Base URL and key variable belong to the provider, so both are replaced together when the
      // alias leads to another configured one.
      if (auto p = config.llm_providers.find(out.provider); p != config.llm_providers.end()) {
        out.base_url = p->second.base_url;
        out.api_key_env = p->second.api_key_env;
      }
    }
    return out;
  }

  std::string key_env;
  auto stored =
      world.llm_providers.read([&](const std::vector<LlmProvider>& providers) -> std::optional<LlmProvider> {
        const auto* p = find_stored_provider(providers, provider_preference);
        if (!p) return std::nullopt;
        // Worked out inside the read because it needs the whole provider list, not just the entry
        // that is copied out.
        key_env = stored_provider_key_env(*p, providers);
        return *p;
      });
  if (!stored) return std::nullopt;
  // A stored provider brings no default model, so a blank preference ends without a lane. The
  // trimmed name goes into `model`, while requested_model keeps the text as given.
  const auto model = trim_unicode(model_preference);
  if (model.empty()) return std::nullopt;
  out.provider = stored->name;
  out.model = std::string(model);
  out.base_url = stored->base_url.value_or("");
  out.api_key_env = std::move(key_env);
  return out;
}

std::optional<ResolvedLlmPreference> resolve_operations_llm(const ControlState& world,
                                                            const config::AppConfig& config) {
  auto [provider, model] = operations_capture_preferences(world, config);
  return resolve_llm_for_preference(config, world, provider, model);
}

}  // namespace qv::gateway
