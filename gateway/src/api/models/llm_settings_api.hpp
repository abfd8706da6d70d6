#pragma once
// The model settings of the gateway, global to it (no workspace reads them):
//   GET  /api/llm/provider-status              every known provider: keyless, key configured, its source
//   GET/POST /api/llm/providers, PATCH /api/llm/providers/{id}   the providers registered on the dashboard
//   POST /api/llm/providers/{name}/credential  proves a key by listing the models with it, then stores it
//   POST /api/llm/providers/{name}/test        lists the models (or finds the coding-agent program)
//   POST /api/llm/providers/{name}/verify      one tiny real completion, with its latency
//   GET  /api/llm/providers/{name}/models      the provider's own model list
//   GET/POST /api/llm/models, PATCH /api/llm/models/{id}         the model catalogue and its one default
//   GET/POST /api/llm/mode, GET/POST /api/llm/profile            the model mode and the operations model
//   GET  /api/llm/muscles                      the configured providers as execution options
//   GET  /api/routing/model-tiers, PATCH /api/routing/model-tiers/{tier}   tier routes and overrides
// Reads are open to every signed-in caller; every change is the operator's alone (403 for others),
// and is saved with the world's file and record before it is answered (500 when that fails).
//
// A base URL a caller names on the test or the model list (`baseUrl`) is never sent the stored key
// unless it is the provider's own base, and a key never goes to a plain-http base off this machine.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/address_guard.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway {
class CredentialResolver;
class LlmAdapterFactory;
}  // namespace qv::gateway

namespace qv::gateway::api {

// What the model settings reach outside the world and the configuration.
struct LlmSettingsDeps {
  // Key resolution and storage (environment, agent vault, keychain).
  std::shared_ptr<const CredentialResolver> keys;
  // The client of every listing.
  std::shared_ptr<HttpClient> http;
  // Builds the client of a verification.
  std::shared_ptr<const LlmAdapterFactory> adapters;
  // Whether the coding-agent program ("claude", "codex") is installed.
  std::function<boost::asio::awaitable<bool>(std::string program)> program_installed;
  std::chrono::milliseconds listing_timeout{20'000};
  std::chrono::milliseconds verify_timeout{90'000};
  // The address check of a base URL that a caller other than the operator names.
  AddressGuardOptions caller_base_addresses{};
};

// The running gateway's: the keychain of the desktop session, the agent vault, one shared client.
LlmSettingsDeps gateway_llm_settings_deps();

void register_llm_settings_routes(ApiRouter& api, const ServerState& state);
void register_llm_settings_routes(ApiRouter& api, const ServerState& state, LlmSettingsDeps deps);

}  // namespace qv::gateway::api
