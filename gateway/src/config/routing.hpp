#pragma once
// Model routing: from a task kind, a tier or a provider preference to a concrete route (base URL,
// key variable, model, optional mode preset). Pure reads of the configuration: nothing here fails,
// logs or writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/config/app_config.hpp"

namespace qv::gateway::config {

struct LlmRoute {
  std::string base_url;
  std::string api_key_env;
  std::string model;
  std::optional<ModePreset> mode;
  bool operator==(const LlmRoute&) const = default;
};

// The tier plan of one agent run.
struct TierResolution {
  std::optional<std::string> generation_tier;
  std::optional<std::string> review_tier;
  std::vector<std::string> fallback_tiers;
  bool operator==(const TierResolution&) const = default;
};

struct LocalLlmLane {
  std::string base_url;
  std::string api_key_env;
  std::string model;
  bool operator==(const LocalLlmLane&) const = default;
};

struct ConfiguredProvider {
  std::string name;  // as stored
  std::string base_url;
  std::string api_key_env;
  bool operator==(const ConfiguredProvider&) const = default;
};

// Whether a model key is available under a key-variable name. Implemented by the key resolution of
// the credentials vault (environment, vault, keychain); routing depends on nothing more.
class KeyAvailability {
 public:
  virtual ~KeyAvailability() = default;
  virtual bool llm_secret_configured(std::string_view key_env) const = 0;
};

// The key variables of providers that need no key: "", "CLAUDE_CODE_CLI", "CODEX_CLI", "OLLAMA_API_KEY".
bool is_keyless_key_env(std::string_view key_env);

// A name (trimmed, ASCII lower-cased) of a model server on this machine ("ollama", "local", "vllm", …).
bool is_dormant_local_provider_name(std::string_view name);

// "intake", "extract", "extract-task", "classification", "task-classification",
// "prompt-interpretation"; exact.
bool is_interpreter_task_kind(std::string_view kind);

// (provider, model) after aliases and fallbacks; (default provider, default model) when the
// preference is unusable. Strings come back exactly as passed or stored.
std::pair<std::string, std::string> resolve_provider_model(const AppConfig& config, std::string_view provider,
                                                           std::string_view model);

// The route for a task kind (or none) with a provider/model preference. Always a route.
LlmRoute resolve_llm_for_task(const AppConfig& config, std::optional<std::string_view> task_kind,
                              std::string_view provider, std::string_view model);

// The route of a configured tier; an unknown or incomplete tier resolves like a task without kind
// using the caller's provider and model.
LlmRoute resolve_llm_for_tier(const AppConfig& config, std::string_view tier, std::string_view provider,
                              std::string_view model);

// "interpreter" for interpreter task kinds, else "operator"; only when that tier is configured.
std::optional<std::string> semantic_tier_for_task(const AppConfig& config,
                                                  std::optional<std::string_view> task_kind);

// Shapes a run's tier plan by the user's LLM mode ("fast", "sleeping", anything else: balanced):
// fills generation and review tiers the caller left unset and rebuilds the fallbacks from configured
// tiers only.
TierResolution apply_mode_to_tier_resolution(const AppConfig& config, std::string_view mode,
                                             std::optional<std::string_view> task_kind, TierResolution plan);

// The local model server's lane: the "ollama" provider and the "local-fast" alias (followed at most
// four steps), else "gemma4:latest"; nothing when no such provider is configured.
std::optional<LocalLlmLane> resolve_local_ollama_lane(const AppConfig& config);

// A provider by name, trimmed and ignoring ASCII case; the default provider falls back to the
// default LLM settings.
std::optional<ConfiguredProvider> resolve_llm_provider_from_config(const AppConfig& config,
                                                                   std::string_view name);

// Whether entity enrichment has a usable model key.
bool llm_ready_for_entity_enrichment(const AppConfig& config, const KeyAvailability& keys);

}  // namespace qv::gateway::config
