#pragma once
// Turning a provider name into what a call to it needs, and telling whether its key is in place.
// Shared by the provider endpoints and the model profile.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
class CredentialResolver;
}  // namespace qv::gateway

namespace qv::gateway::api {

struct ProviderRuntime {
  std::string name;         // as its source spells it
  std::string base_url;     // may be empty
  std::string api_key_env;  // may be empty
};

// The configuration's provider table (name trimmed, ASCII case ignored), else its default provider;
// else the first registered provider whose name equals `name` untrimmed, ignoring ASCII case (its
// missing or blank key variable reading as its type's own, agent/provider_selection.hpp
// fallback_api_key_env). Nothing when neither knows the name.
std::optional<ProviderRuntime> resolve_provider_runtime(const ServerState& state, std::string_view name);

struct LlmProviderStatusDto {
  std::string name;
  std::string baseUrl;
  std::string apiKeyEnv;
  bool keyless = false;
  bool secretConfigured = false;
  std::string secretSource;  // "keyless", "environment", "vault", "keyring", "file" or "none"
  std::optional<std::string> maskedSecretTail;
  std::string credentialsBackend;
  // Why a key that is there goes with no request: the base URL is one a key may not travel to.
  std::optional<std::string> keyWithheld;
};

// Where the provider's key comes from: the environment, the unlocked agent vault, the keychain, in
// the order a model call looks. The masked tail is shown only for keys of at least 12 characters. A
// key found for a base URL it may not travel to (common/key_transport.hpp) is said to be withheld.
LlmProviderStatusDto compute_llm_provider_status(const config::AppConfig& config,
                                                 const CredentialResolver& keys, std::string_view name,
                                                 std::string_view base_url, std::string_view api_key_env);

// The first line of an error text that is not empty, not a log line (" ERROR ", " WARN ") and not a
// timestamp (starting "20"), cut to 200 characters; else the whole text trimmed and cut.
std::string first_meaningful_line(std::string_view text);
// One plain sentence for a failed verification: sign-in, usage limit and missing program for the
// coding-agent providers, then unreachable, rejected key and rate limit for all, else the message's
// first meaningful line.
std::string classify_verify_failure(std::string_view message, std::string_view api_key_env);

struct LlmSettingsDeps;
// The provider routes (status, registry, credential, test, verify, model list).
void register_llm_provider_routes(ApiRouter& api, const ServerState& state,
                                  std::shared_ptr<const LlmSettingsDeps> deps);

// After a change, the answer that replaces the acknowledgement when saving the world failed: the rows
// the commit refused are taken back with it, and `take_back` puts back what only the snapshot holds
// (the mode, the model's display name) before the answer says nothing was saved.
boost::asio::awaitable<std::optional<Response>> save_llm_settings(
    const ServerState& state, std::string_view what, const std::function<void()>& take_back = {});

}  // namespace qv::gateway::api
