/*
 * Gives the onboarding routes a model call and a GitHub token lookup, both built on one
 * CredentialResolver. The model call works out its provider and key afresh for each prompt; the
 * token lookup picks a connection from the in-memory lists first and then reads its secret by id.
 * Both hand the secret read to the I/O pool through run_blocking_or_inline. The closures given out
 * hold ServerState by copy and the rest through shared pointers, so they can outlive the call that
 * made them.
 */
#include "gateway/src/api/entities/onboarding_lane.hpp"

#include <chrono>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/blocking_pools.hpp"
#include "common/http_client.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/agent/model_call.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/capture/operations_model.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The timeout text in call_operations_model spells out 120 seconds, so the two have to change
// together.
constexpr std::chrono::seconds kModelCallLimit{120};

// Answers in three ways: an empty optional when no model can be set up, an error inside it when
// the call ran out of time or failed, and otherwise the reply text. Callers rely on the
// difference, since extract_source_narrative logs a warning only for the inner error. The
// parameters are taken by value because the coroutine frame has to own them across its
// suspensions.
awaitable<std::optional<Result<std::string>>> call_operations_model(ServerState state,
                                                                    std::shared_ptr<CredentialResolver> keys,
                                                                    std::shared_ptr<AdapterFactory> adapters,
                                                                    OperationsPrompt prompt) {
  if (!state.control_state || !state.app_config) co_return std::nullopt;
  const std::shared_ptr<const config::AppConfig> config = state.app_config;
  auto lane = resolve_operations_llm(*state.control_state, *config);
  if (!lane) co_return std::nullopt;
  // The closure owns the resolver pointer and its own copy of the variable name, so the read needs
  // nothing from this frame.
  std::function<Result<std::string>()> read_key = [keys,
                                                   variable = lane->api_key_env]() -> Result<std::string> {
    return keys->resolve_llm_api_key_for_entity(variable);
  };
  auto key = co_await run_blocking_or_inline(state.io_pool(), std::move(read_key));
  // A failed key read does not end the call: the client is built with an empty key plus the
  // variable's name, and build_llm_client decides whether that yields a client.
  std::shared_ptr<llm::LlmProvider> client =
      build_llm_client(*config, lane->base_url, key ? *key : std::string(), lane->api_key_env, *adapters);
  if (!client) co_return std::nullopt;
  llm::CompletionRequest request;
  request.model = lane->model;
  request.messages.resize(2);
  request.messages[0].role = llm::ChatRole::System;
  request.messages[0].content = std::move(prompt.system);
  request.messages[1].role = llm::ChatRole::User;
  request.messages[1].content = std::move(prompt.user);
  request.max_tokens = prompt.max_tokens;
  request.temperature = prompt.temperature;
  request.stream = false;
  const std::chrono::milliseconds limit = kModelCallLimit;
  auto reply = co_await complete_within(std::move(client), std::move(request), limit);
  // The reply has two layers: the outer one is empty when the limit passed, the inner one carries
  // the provider's own error.
  if (!reply) co_return Result<std::string>(fail("the model did not answer within 120 seconds"));
  if (!*reply) co_return Result<std::string>(tl::unexpected((*reply).error()));
  // A reply without content counts as a success with empty text, so callers have to cope with an
  // empty string.
  co_return Result<std::string>((*reply)->content.value_or(std::string()));
}

// Holds state and lane by value because the awaited lookup takes the state and the resolver by
// reference; this frame keeps both alive until it answers.
awaitable<std::optional<std::string>> workspace_github_token(ServerState state,
                                                             std::shared_ptr<const OnboardingLane> lane,
                                                             std::string workspace_id) {
  // Any connected GitHub connection of the workspace's own entities; no actor, so never a personal space's.
  std::string no_actor;
  std::optional<std::string> no_entity;
  auto token = co_await github_token_for_source_ingest(state, *lane->keys, std::move(workspace_id),
                                                       std::move(no_actor), std::move(no_entity));
  co_return token;
}

}  // namespace

std::shared_ptr<const RemoteAnalysisServices> remote_analysis_services(
    const ServerState& state, std::shared_ptr<const OnboardingLane> lane) {
  auto services = std::make_shared<RemoteAnalysisServices>();
  services->fetcher = lane->fetcher;
  services->model = lane->model;
  // Captures the whole lane and not just the resolver, which keeps the resolver alive as long as
  // the services are.
  services->github_token = [state, lane](std::string workspace_id) {
    return workspace_github_token(state, lane, std::move(workspace_id));
  };
  return services;
}

std::shared_ptr<const OnboardingLane> onboarding_lane(const ServerState& state) {
  auto lane = std::make_shared<OnboardingLane>();
  lane->keys = std::make_shared<CredentialResolver>(process_secret_store());
  lane->fetcher = std::make_shared<const SourceFetcher>(std::make_shared<HttpClient>(),
                                                        source_fetch_settings_from_environment());
  // Has to follow the assignment of keys: the closure copies that pointer, and made earlier it
  // would hold a null resolver.
  lane->model = operations_model_call(state, lane->keys);
  return lane;
}

OperationsModelCall operations_model_call(const ServerState& state,
                                          std::shared_ptr<CredentialResolver> keys) {
  // Made outside the lambda so that every prompt shares one adapter factory and its HTTP client,
  // which is separate from the fetcher's.
  auto adapters = std::make_shared<AdapterFactory>(std::make_shared<HttpClient>());
  return [state, keys, adapters](OperationsPrompt prompt) {
    return call_operations_model(state, keys, adapters, std::move(prompt));
  };
}

// Chooses in two steps: which entities may lend a token, then the first fitting connection in list
// order. Both list reads end before the co_await, so neither list is held while the secret is
// read. The caller keeps state and keys alive until the answer, as they are references.
awaitable<std::optional<std::string>> github_token_for_source_ingest(const ServerState& state,
                                                                     const CredentialResolver& keys,
                                                                     std::string workspace_id,
                                                                     std::string actor,
                                                                     std::optional<std::string> entity_id) {
  if (!state.control_state) co_return std::nullopt;
  const ControlState& world = *state.control_state;
  std::unordered_set<std::string> owners;
  // The result only matters when an entity is named, where false ends the lookup. Without one it
  // is true even if owners stays empty, and then no connection can belong. The actor plays no part
  // in that second case.
  const bool visible = world.entities.read([&](const std::vector<Entity>& entities) {
    if (entity_id) {
      const std::optional<std::string> who = actor;
      for (const Entity& e : entities) {
        if (e.id == *entity_id && is_entity_visible(e, workspace_id, who)) return true;
      }
      return false;
    }
    for (const Entity& e : entities) {
      if (is_entity_visible(e, workspace_id, std::nullopt)) owners.insert(e.id);
    }
    return true;
  });
  if (!visible) co_return std::nullopt;
  const std::optional<std::string> connection_id = world.entity_connections.read(
      [&](const std::vector<EntityConnection>& connections) -> std::optional<std::string> {
        for (const EntityConnection& c : connections) {
          const bool belongs = entity_id ? c.entity_id == *entity_id : owners.contains(c.entity_id);
          // The provider is compared without regard to case but the status exactly: "GitHub" with
          // "connected" fits, "github" with "Connected" does not. The secret_ref is only tested
          // for presence, as the secret is read by the connection's id.
          if (belongs && ascii_iequals(c.provider, "github") && c.status == "connected" && c.secret_ref)
            return c.id;
        }
        return std::nullopt;
      });
  if (!connection_id) co_return std::nullopt;
  // The resolver is captured by reference, which relies on this coroutine awaiting the read; the
  // id is copied.
  std::function<Result<std::optional<std::string>>()> read =
      [&keys, id = *connection_id]() -> Result<std::optional<std::string>> {
    return keys.read_entity_connection_secret(id);
  };
  auto secret = co_await run_blocking_or_inline(state.io_pool(), std::move(read));
  // A failed read looks the same to the caller as having no connection, so ingest goes on to fetch
  // without a token.
  if (!secret) co_return std::nullopt;
  co_return std::move(*secret);
}

}  // namespace qv::gateway::api
