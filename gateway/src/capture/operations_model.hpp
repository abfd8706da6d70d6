#pragma once
// The operations model: the model the user chose for the operations agent on the dashboard (else the
// configured default), resolved to everything `build_llm_client` needs. Callers that get nothing
// back fall back to their own routing.
//
// Reads only: the agent list and the stored model providers are each read under their own lock,
// one at a time, and released before the next is taken.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

struct ResolvedLlmPreference {
  std::string provider;            // where the lane ends
  std::string model;               // the name to put into requests
  std::string base_url;            // may be empty
  std::string api_key_env;         // the variable that holds the key
  std::string requested_provider;  // the preference, unchanged
  std::string requested_model;     // the preference, unchanged

  bool operator==(const ResolvedLlmPreference&) const = default;
};

// The (provider, model) preference of the operations agent: the agent "ops-coordinator", else the
// first of group "operations". A blank model under a set provider becomes "brain-default"; a blank
// provider under a set model becomes the configured default provider (else "openai"). Without such
// an agent, or with both blank, the configured defaults (else "openai" and "brain-default"). Values
// come back as stored, untrimmed.
std::pair<std::string, std::string> operations_capture_preferences(const ControlState& world,
                                                                   const config::AppConfig& config);

// A preference resolved through the configuration (its aliases followed, at most five hops), else
// through the providers the user registered in the world (matched by name ignoring ASCII case,
// which then needs a model). Nothing when neither knows the provider.
std::optional<ResolvedLlmPreference> resolve_llm_for_preference(const config::AppConfig& config,
                                                                const ControlState& world,
                                                                std::string_view provider_preference,
                                                                std::string_view model_preference);

// `resolve_llm_for_preference` of the operations agent's preference.
std::optional<ResolvedLlmPreference> resolve_operations_llm(const ControlState& world,
                                                            const config::AppConfig& config);

}  // namespace qv::gateway
