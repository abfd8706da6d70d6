/*
 * Decides which provider, model, address and key variable serve a request, working purely from the
 * AppConfig passed in and keeping no state. Requests arrive by task kind or by tier; both ways end
 * in route_for, which turns a provider name into a route and attaches the mode preset if there is
 * one. resolve_provider_model is the shared step that settles aliases and falls back to the
 * defaults. Separately, apply_mode_to_tier_resolution fills in a plan of tier names, using only
 * tiers that are configured.
 */
#include "gateway/src/config/routing.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace qv::gateway::config {
namespace {

bool blank(std::string_view s) {
  return trim_ascii(s).empty();
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

template <class Map>
bool has(const Map& m, std::string_view key) {
  return m.find(std::string(key)) != m.end();
}

// A local provider name counts only when the provider map has an entry under that exact name.
bool dormant_and_unconfigured(const AppConfig& c, std::string_view provider) {
  return is_dormant_local_provider_name(provider) && !has(c.llm_providers, provider);
}

// A provider without an entry gets the default address and key variable, while the model is kept
// as given.
LlmRoute route_for(const AppConfig& c, const std::string& provider, std::string model,
                   std::optional<ModePreset> mode) {
  auto it = c.llm_providers.find(provider);
  if (it != c.llm_providers.end())
    return {it->second.base_url, it->second.api_key_env, std::move(model), mode};
  return {c.llm_base_url, c.llm_api_key_env, std::move(model), mode};
}

// An unset or unknown mode name gives no preset rather than an error.
std::optional<ModePreset> preset(const AppConfig& c, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  auto it = c.modes.find(*name);
  if (it == c.modes.end()) return std::nullopt;
  return it->second;
}

using Lanes = std::vector<std::string_view>;

// Lists tiers from most to least preferred. The tests run in order, so for a kind that is both
// interpreter and extract, such as "extract-task", the interpreter list wins in normal operation.
// In "sleeping" the interpreter flag is not consulted and that kind starts with "local_extract".
Lanes lanes_for(std::string_view mode, bool interpreter, bool code, bool extract) {
  if (mode == "fast") {
    if (interpreter) return {"hosted_flash", "local_fast", "hosted_smart", "hosted_brain"};
    if (code) return {"hosted_brain", "hosted_smart", "local_code", "hosted_flash", "local_fast"};
    return {"hosted_brain", "hosted_smart", "hosted_flash", "local_fast", "local_extract"};
  }
  if (mode == "sleeping") {
    if (code) return {"local_code", "hosted_flash", "hosted_smart", "hosted_brain"};
    if (extract) return {"local_extract", "hosted_flash", "hosted_smart", "hosted_brain"};
    return {"local_fast", "hosted_flash", "hosted_smart", "hosted_brain"};
  }
  // Any mode other than "fast" and "sleeping" ends up here, unknown names included.
  if (interpreter) return {"hosted_flash", "local_fast", "hosted_smart", "hosted_brain"};
  if (code) return {"hosted_smart", "local_code", "hosted_flash", "hosted_brain", "local_fast"};
  if (extract) return {"hosted_flash", "local_extract", "hosted_smart", "hosted_brain", "local_fast"};
  return {"hosted_smart", "hosted_brain", "hosted_flash", "local_fast", "local_extract"};
}

std::string_view review_lane(std::string_view mode) {
  if (mode == "fast") return "hosted_brain";
  if (mode == "sleeping") return "hosted_flash";
  return "hosted_smart";
}

}  // namespace

// Names for which no secret has to be configured. llm_ready_for_entity_enrichment relies on this
// to skip the secret lookup.
bool is_keyless_key_env(std::string_view key_env) {
  return key_env.empty() || key_env == "CLAUDE_CODE_CLI" || key_env == "CODEX_CLI" ||
         key_env == "OLLAMA_API_KEY";
}

bool is_dormant_local_provider_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kLocal = {
      "ollama",     "local",        "vllm",         "lmstudio",     "local-llms",
      "local_llms", "custom-local", "custom_local", "local-ollama", "local_ollama"};
  // Trimming and lower-casing come first, so " Ollama " counts as well.
  const auto t = trim_ascii(name);
  if (t.empty()) return false;
  const auto lower = ascii_lower(t);
  return std::find(kLocal.begin(), kLocal.end(), lower) != kLocal.end();
}

// An exact, case-sensitive match. semantic_tier_for_task and apply_mode_to_tier_resolution both
// use it, which keeps their choice between "interpreter" and "operator" the same.
bool is_interpreter_task_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kKinds = {
      "intake", "extract", "extract-task", "classification", "task-classification", "prompt-interpretation"};
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

std::pair<std::string, std::string> resolve_provider_model(const AppConfig& c, std::string_view provider,
                                                           std::string_view model) {
  // Provider and model fall back as a pair. An unknown provider with model "m" yields the default
  // provider with the default model, not with "m", which that provider may not offer.
  const std::pair<std::string, std::string> fallback{c.llm_provider, c.agent_default_model};
  // An alias outranks the provider argument, which is then ignored. It is followed one step only:
  // its model is not looked up as a further alias.
  if (auto alias = c.llm_models.find(std::string(model)); alias != c.llm_models.end()) {
    if (dormant_and_unconfigured(c, alias->second.provider)) return fallback;
    return {alias->second.provider, alias->second.model};
  }
  if (dormant_and_unconfigured(c, provider)) return fallback;
  if (blank(provider)) return fallback;
  // The default provider is accepted even without an entry in the provider map; any other provider
  // needs one, as the test further down shows.
  if (provider == c.llm_provider) {
    if (blank(model)) return fallback;
    return {std::string(provider), std::string(model)};
  }
  if (has(c.llm_providers, provider) && !blank(model)) return {std::string(provider), std::string(model)};
  return fallback;
}

LlmRoute resolve_llm_for_task(const AppConfig& c, std::optional<std::string_view> task_kind,
                              std::string_view provider, std::string_view model) {
  const TaskKindRoutingEntry* const entry = [&]() -> const TaskKindRoutingEntry* {
    if (!task_kind) return nullptr;
    auto it = c.task_kinds.find(std::string(*task_kind));
    return it == c.task_kinds.end() ? nullptr : &it->second;
  }();
  std::pair<std::string, std::string> chosen;
  // A task entry with both halves is used as written, bypassing aliases and the check for dormant
  // local names. With one half missing, the caller's provider and model are resolved instead.
  if (entry && entry->provider && entry->model) {
    chosen = {*entry->provider, *entry->model};
  } else {
    chosen = resolve_provider_model(c, provider, model);
  }
  // The entry's mode applies even when the entry did not choose the model.
  return route_for(c, chosen.first, std::move(chosen.second), entry ? preset(c, entry->mode) : std::nullopt);
}

LlmRoute resolve_llm_for_tier(const AppConfig& c, std::string_view tier, std::string_view provider,
                              std::string_view model) {
  auto it = c.model_tiers.find(std::string(tier));
  const auto* entry = it == c.model_tiers.end() ? nullptr : &it->second;
  if (!entry || !entry->provider || !entry->model) {
    // An incomplete tier entry also loses its mode, since passing no task kind means no preset.
    return resolve_llm_for_task(c, std::nullopt, provider, model);
  }
  // Unlike a task entry, a tier's pair goes through alias resolution and may fall back to the
  // defaults.
  auto [p, m] = resolve_provider_model(c, *entry->provider, *entry->model);
  return route_for(c, p, std::move(m), preset(c, entry->mode));
}

std::optional<std::string> semantic_tier_for_task(const AppConfig& c,
                                                  std::optional<std::string_view> task_kind) {
  // No task kind counts as "operator".
  std::string tier = task_kind && is_interpreter_task_kind(*task_kind) ? "interpreter" : "operator";
  if (!has(c.model_tiers, tier)) return std::nullopt;
  return tier;
}

// Fills the gaps in a plan and leaves a generation or review tier that the caller already set. The
// fallbacks are rebuilt, with the mode's preferences first and the caller's own after them.
TierResolution apply_mode_to_tier_resolution(const AppConfig& c, std::string_view mode,
                                             std::optional<std::string_view> task_kind, TierResolution plan) {
  const std::string_view kind = task_kind.value_or("");
  const bool interpreter = task_kind && is_interpreter_task_kind(kind);
  // Matches a part of the name, so "code-review" and "decode" both count as code.
  const bool code = task_kind && contains(kind, "code");
  const bool extract = task_kind && (contains(kind, "extract") || contains(kind, "ocr"));

  std::vector<std::string> candidates;
  auto add = [&](std::string_view t) {
    // The first occurrence fixes a tier's rank; a repeat further down changes nothing.
    if (std::find(candidates.begin(), candidates.end(), t) == candidates.end()) candidates.emplace_back(t);
  };
  if (interpreter) {
    add("interpreter");
    add("operator");
  } else {
    add("operator");
    add("interpreter");
  }
  for (auto lane : lanes_for(mode, interpreter, code, extract)) add(lane);

  auto configured = [&](std::string_view t) { return has(c.model_tiers, t); };

  // With only "hosted_flash" and "local_code" configured, a code task in normal mode gets
  // "local_code", since neither semantic tier nor "hosted_smart" exists. "hosted_flash" then
  // becomes the fallback.
  if (!plan.generation_tier) {
    const std::string semantic = interpreter ? "interpreter" : "operator";
    if (configured(semantic)) {
      plan.generation_tier = semantic;
    } else {
      auto first = std::find_if(candidates.begin(), candidates.end(), configured);
      if (first != candidates.end()) plan.generation_tier = *first;
    }
  }

  std::vector<std::string> fallbacks;
  auto keep = [&](const std::string& t) {
    // Must run after the generation tier is chosen, or that tier would be listed as its own
    // fallback.
    if (configured(t) && t != plan.generation_tier &&
        std::find(fallbacks.begin(), fallbacks.end(), t) == fallbacks.end()) {
      fallbacks.push_back(t);
    }
  };
  for (const auto& t : candidates) keep(t);
  for (const auto& t : plan.fallback_tiers) keep(t);
  // Assigned after the loop, because the loop above still reads the caller's list.
  plan.fallback_tiers = std::move(fallbacks);

  // May stay unset: when neither "operator" nor the mode's review lane is configured, the plan has
  // no review tier.
  if (!plan.review_tier) {
    if (configured("operator")) {
      plan.review_tier = "operator";
    } else if (configured(review_lane(mode))) {
      plan.review_tier = std::string(review_lane(mode));
    }
  }
  return plan;
}

std::optional<LocalLlmLane> resolve_local_ollama_lane(const AppConfig& c) {
  auto provider = resolve_llm_provider_from_config(c, "ollama");
  if (!provider) return std::nullopt;
  std::string model = "gemma4:latest";
  if (auto it = c.llm_models.find("local-fast"); it != c.llm_models.end() && !blank(it->second.model)) {
    model = it->second.model;
  }
  // Follows aliases that point to other aliases. The limit of four steps ends a circle: from "a"
  // to "b" and back, the walk stops on "a" after the fourth step.
  for (int steps = 0; steps < 4; ++steps) {
    auto it = c.llm_models.find(model);
    if (it == c.llm_models.end() || it->second.model == model) break;
    model = it->second.model;
  }
  return LocalLlmLane{provider->base_url, provider->api_key_env, std::move(model)};
}

// Ignores case and surrounding blanks in the wanted name, unlike the exact lookups above, and
// returns the name as the configuration spells it.
std::optional<ConfiguredProvider> resolve_llm_provider_from_config(const AppConfig& c,
                                                                   std::string_view name) {
  const auto wanted = ascii_lower(trim_ascii(name));
  if (wanted.empty()) return std::nullopt;
  for (const auto& [key, entry] : c.llm_providers) {
    if (ascii_lower(key) == wanted) return ConfiguredProvider{key, entry.base_url, entry.api_key_env};
  }
  // Covers a default provider that has no entry in the map, for example when the file had no llm
  // table.
  if (ascii_lower(c.llm_provider) == wanted) {
    if (auto it = c.llm_providers.find(c.llm_provider); it != c.llm_providers.end()) {
      return ConfiguredProvider{c.llm_provider, it->second.base_url, it->second.api_key_env};
    }
    return ConfiguredProvider{c.llm_provider, c.llm_base_url, c.llm_api_key_env};
  }
  return std::nullopt;
}

bool llm_ready_for_entity_enrichment(const AppConfig& c, const KeyAvailability& keys) {
  // Resolves the same task kind that a real request would name, so a task entry for it decides
  // which key variable is tested.
  const auto route = resolve_llm_for_task(c, "entity-enrichment", c.llm_provider, c.agent_default_model);
  return is_keyless_key_env(route.api_key_env) || keys.llm_secret_configured(route.api_key_env);
}

}  // namespace qv::gateway::config
