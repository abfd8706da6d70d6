#pragma once
// The shared application state handed to every request handler, assembled once at start-up, and
// the background loops that run beside serving.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/startup/database_connection.hpp"
#include "gateway/src/startup/store_schemas.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway {

class ControlState;
struct WorldServices;
class LlmAdapterFactory;

struct AssemblyInputs {
  std::shared_ptr<const config::AppConfig> config;  // its token settled
  const DatabaseConnection* connection = nullptr;
  const StoreHandles* stores = nullptr;
  std::shared_ptr<ControlState> world;
  std::shared_ptr<const WorldServices> world_services;
  std::shared_ptr<Guarded<CostTracker>> cost_tracker;
  std::string home;                // the user's home folder
  BlockingPools* pools = nullptr;  // never null; owned by the start-up sequence
  // Makes the runtime agents' model adapters; never null, outlives the state.
  const LlmAdapterFactory* adapters = nullptr;
  // The outgoing client the model adapters send through, shared by the agents' tools; never null.
  std::shared_ptr<HttpClient> outgoing;
  // The embedding provider start-up's probe kept; null: semantic recall is off.
  std::shared_ptr<memory::EmbeddingProvider> embedding_provider{};
};

// Builds the state: version, token, memory store, backend label, cost counters, world, its services,
// configuration, the tenant, account, mission, lesson, audit, heartbeat and canvas stores, the
// embedding provider (handed to the runtime agents, the chat and the heartbeats), the
// architect (over the world, the mission store and the audit store), the vault
// manager (~/.quorvessan-world/vaults; the agent-vault principal registered when
// QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL is set), the external identity verifier when one is
// configured, the blocking pools, the runtime agents of `[[agents.list]]` with their runtime status,
// and the cron scheduler dispatching to them. Starts the vault idle-lock sweep (every 60 s), the
// scheduler's loop (every 60 s, the first pass at once), and the heartbeat (every 30 s) and reminder
// (every 20 s) tickers on `executor`.
// Fails only when the runtime agents cannot be built; nothing is started then.
Result<ServerState> assemble_services(const AssemblyInputs& in, boost::asio::any_io_executor executor);

// The passkey service: relying-party id PASSKEY_RP_ID (default "localhost") and origin
// PASSKEY_RP_ORIGIN (default "http://localhost:<bound_port>", the address `start --open` opens).
// Null, with a warning, when the pair is invalid: passkeys are then off.
std::shared_ptr<identity::PasskeyService> make_passkey_service(std::uint16_t bound_port);

}  // namespace qv::gateway
