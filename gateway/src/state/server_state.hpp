#pragma once
// The application state every HTTP handler reaches: values fixed at start-up and shared handles to
// the gateway's services, each empty while that service is absent. Copies are cheap (a few short
// texts, the runtime status and one reference per handle) and share the same services, so each
// route group and each request holds its own copy. Nothing changes a state after start-up has
// assembled it; what changes at run time lives behind the handles.
//
// `auth_token` is a secret: never log it and never render a state as JSON.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/guarded.hpp"
#include "gateway/src/state/settings.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv {
class BlockingPools;
class CostTracker;
}  // namespace qv

namespace qv::memory {
class MemoryStore;
class EmbeddingProvider;
}  // namespace qv::memory

namespace qv::architect {
class Architect;
class AuditStore;
}  // namespace qv::architect

namespace qv::gateway::config {
struct AppConfig;
class KeyAvailability;
class ServedNames;
}  // namespace qv::gateway::config

namespace qv::gateway::identity {
class TenantStore;
class AuthStore;
class PasskeyService;
class ExternalVerifier;
}  // namespace qv::gateway::identity

namespace qv::gateway {

class ControlState;
struct WorldServices;  // gateway/src/world/world_services.hpp
class Scheduler;
class EngineLoops;
class HeartbeatLoops;
class LocalFiles;
class DirectorLessonsStore;
class EntityDocsStore;
class HeartbeatResultsStore;
class CanvasStore;
class VaultManager;
class DatabaseHold;
class RecordLocks;  // gateway/src/state/record_locks.hpp

// The chat agent's short memory of one session (its recent turns; gateway/src/chat/memory_buffer.hpp).
class ShortMemoryBuffer;
// (workspace, actor, session id) -> that session's short memory, bounded; many handlers read and
// insert at once. Reached only through gateway/src/chat/memory_buffer.hpp.
using ChatSessionCache = Guarded<std::unordered_map<std::string, std::shared_ptr<ShortMemoryBuffer>>>;

struct ServerState {
  // ---- always present ----
  // This program's version, e.g. "0.1.0".
  std::string version{};
  // The gateway's static bearer token as start-up settled it; empty when none was settled.
  std::optional<std::string> auth_token{};
  // The conversation memory store. Null only in tests that build a state without one.
  std::shared_ptr<memory::MemoryStore> memory{};
  // One lower-case word naming the engine behind the memory store ("sqlite").
  std::string memory_backend{};

  // ---- filled by start-up, one builder each; empty when that service is absent ----
  // Whether this gateway holds its database now; empty (always held) in tests that build a state
  // by hand.
  std::shared_ptr<const DatabaseHold> database_hold{};
  std::shared_ptr<Scheduler> scheduler{};
  // The engine's background loops (the task executor, the mission engine …), stopped at shutdown.
  std::shared_ptr<EngineLoops> engine{};
  // The heartbeat and reminder tickers, stopped at shutdown.
  std::shared_ptr<HeartbeatLoops> heartbeat_loops{};
  std::shared_ptr<memory::EmbeddingProvider> embedding_provider{};
  // The model usage and cost counters (common/cost_tracker.hpp, common/guarded.hpp).
  std::shared_ptr<Guarded<CostTracker>> cost_tracker{};
  std::shared_ptr<ControlState> control_state{};
  // The stores the world's operations write through (missions, heartbeats, directors … are reached
  // here); empty in tests that build a state by hand.
  std::shared_ptr<const WorldServices> world_services{};
  // The configuration settled at start-up (gateway/src/config/app_config.hpp); read-only. Empty only
  // in tests that build a state by hand: use the built-in defaults then.
  std::shared_ptr<const config::AppConfig> app_config{};
  // Whether a model key is available (environment, keychain), for the checks that only ask whether
  // a model could be called. Empty in tests that build a state by hand: only keyless providers count.
  std::shared_ptr<const config::KeyAvailability> model_keys{};
  std::optional<RuntimeStatus> runtime_status{};
  // Always present.
  std::shared_ptr<ChatSessionCache> session_cache{};
  // The names requests may address the gateway by beyond loopback and the configured ones (the relay's,
  // the tailnet's); always present, added to while the gateway runs.
  std::shared_ptr<config::ServedNames> served_names{};
  // The write locks of the records kept in stores of their own; always present.
  std::shared_ptr<RecordLocks> record_locks{};
  std::shared_ptr<identity::TenantStore> tenant_store{};
  std::shared_ptr<identity::AuthStore> auth_store{};
  std::shared_ptr<identity::PasskeyService> passkey{};
  std::shared_ptr<LocalFiles> local_files{};
  std::shared_ptr<identity::ExternalVerifier> external_identity{};
  std::shared_ptr<DirectorLessonsStore> director_lessons_store{};
  // No builder: stays empty; readers leave out the step that needs it.
  std::shared_ptr<EntityDocsStore> entity_docs_store{};
  std::shared_ptr<HeartbeatResultsStore> heartbeat_results_store{};
  std::shared_ptr<architect::Architect> architect{};
  std::shared_ptr<architect::AuditStore> audit_store{};
  std::shared_ptr<CanvasStore> canvas_store{};
  std::shared_ptr<VaultManager> vault_manager{};
  // The process's blocking pools, owned by start-up, which outlives every request; handlers that
  // need one answer 503 while it is absent.
  BlockingPools* blocking_pools{};
  // The pool for blocking file and network work; none before start-up hands the pools over.
  boost::asio::thread_pool* io_pool() const;
  // The pool for long answers written for one reader, below the requests' priority; none likewise.
  boost::asio::thread_pool* bulk_pool() const;

  // The fixed part, with a new empty session cache and every optional slot empty.
  static ServerState create(std::string version, std::optional<std::string> auth_token,
                            std::shared_ptr<memory::MemoryStore> memory, std::string memory_backend);
  // `create` with this program's version, no token and no memory store.
  static ServerState initial(std::string memory_backend);

  // Builders: a copy of this state with the one slot replaced (the earlier handle is released by
  // the copy, not by this state).
  ServerState with_scheduler(std::shared_ptr<Scheduler> h) const;
  ServerState with_engine(std::shared_ptr<EngineLoops> h) const;
  ServerState with_heartbeat_loops(std::shared_ptr<HeartbeatLoops> h) const;
  ServerState with_embedding_provider(std::shared_ptr<memory::EmbeddingProvider> h) const;
  ServerState with_cost_tracker(std::shared_ptr<Guarded<CostTracker>> h) const;
  ServerState with_control_state(std::shared_ptr<ControlState> h) const;
  ServerState with_world_services(std::shared_ptr<const WorldServices> h) const;
  ServerState with_app_config(std::shared_ptr<const config::AppConfig> h) const;
  ServerState with_model_keys(std::shared_ptr<const config::KeyAvailability> h) const;
  ServerState with_runtime_status(RuntimeStatus status) const;
  ServerState with_tenant_store(std::shared_ptr<identity::TenantStore> h) const;
  ServerState with_auth_store(std::shared_ptr<identity::AuthStore> h) const;
  ServerState with_passkey(std::shared_ptr<identity::PasskeyService> h) const;
  ServerState with_local_files(std::shared_ptr<LocalFiles> h) const;
  ServerState with_external_identity(std::shared_ptr<identity::ExternalVerifier> h) const;
  ServerState with_director_lessons_store(std::shared_ptr<DirectorLessonsStore> h) const;
  ServerState with_heartbeat_results_store(std::shared_ptr<HeartbeatResultsStore> h) const;
  ServerState with_architect(std::shared_ptr<architect::Architect> h) const;
  ServerState with_audit_store(std::shared_ptr<architect::AuditStore> h) const;
  ServerState with_canvas_store(std::shared_ptr<CanvasStore> h) const;
  ServerState with_entity_docs_store(std::shared_ptr<EntityDocsStore> h) const;
  ServerState with_vault_manager(std::shared_ptr<VaultManager> h) const;
  ServerState with_blocking_pools(BlockingPools& pools) const;
};

}  // namespace qv::gateway
