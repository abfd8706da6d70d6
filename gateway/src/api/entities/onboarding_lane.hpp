#pragma once
// What the onboarding routes share for reading outside sources: one key resolver, one source
// fetcher (one outgoing client under the address guard), and the operations model call, each made
// once per process at route registration.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/entity/operations_call.hpp"
#include "gateway/src/entity/remote_source_analysis.hpp"
#include "gateway/src/entity/source_fetch.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
class CredentialResolver;
}

namespace qv::gateway::api {

struct OnboardingLane {
  std::shared_ptr<CredentialResolver> keys;
  std::shared_ptr<const SourceFetcher> fetcher;
  OperationsModelCall model;
};

// The process's lane: the fetcher's settings from the environment, secrets from the keychain store.
std::shared_ptr<const OnboardingLane> onboarding_lane(const ServerState& state);

// The remote import road's services from `lane`: its fetcher and model, and the token of a connected
// GitHub connection of the analysing workspace.
std::shared_ptr<const RemoteAnalysisServices> remote_analysis_services(
    const ServerState& state, std::shared_ptr<const OnboardingLane> lane);

// The real operations model of `state`: the operations lane resolved from the world and the
// configuration, its key through `keys`, its client; each call limited to two minutes.
OperationsModelCall operations_model_call(const ServerState& state, std::shared_ptr<CredentialResolver> keys);

// The token of a connected GitHub connection: of `entity_id` when given (and visible to the caller),
// else of any entity of the caller's workspace (personal spaces never). Read through the credential
// resolver by the connection's id; none when no connection qualifies or the store has nothing.
boost::asio::awaitable<std::optional<std::string>> github_token_for_source_ingest(
    const ServerState& state, const CredentialResolver& keys, std::string workspace_id, std::string actor,
    std::optional<std::string> entity_id);

}  // namespace qv::gateway::api
