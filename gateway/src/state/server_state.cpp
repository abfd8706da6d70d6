/*
 * Builds the gateway's state value and derives fuller versions of it. A state starts in `create`,
 * directly or through `initial`, and each `with_` method then answers a copy with one field
 * replaced, so calls can be chained in whatever order suits start-up. The object a builder is
 * called on stays as it was, which means a dropped result loses the change. Copies hold the same
 * shared objects, so a builder call does not duplicate the cache or the locks made in `create`.
 */
#include "gateway/src/state/server_state.hpp"

#include <utility>

#include "common/blocking_pools.hpp"
#include "gateway/src/config/served_names.hpp"
#include "gateway/src/state/record_locks.hpp"

namespace qv::gateway {

ServerState ServerState::create(std::string version, std::optional<std::string> auth_token,
                                std::shared_ptr<memory::MemoryStore> memory, std::string memory_backend) {
  ServerState s;
  s.version = std::move(version);
  s.auth_token = std::move(auth_token);
  s.memory = std::move(memory);
  s.memory_backend = std::move(memory_backend);
  // These three are made afresh by each `create`, so they are shared only among states copied from
  // one call; a second `create` starts with separate ones.
  s.session_cache = std::make_shared<ChatSessionCache>();
  s.served_names = std::make_shared<config::ServedNames>();
  s.record_locks = std::make_shared<RecordLocks>();
  return s;
}

// Leaves the state with no auth token and a null memory store, though the backend's name is
// already set.
ServerState ServerState::initial(std::string memory_backend) {
  return create(QV_VERSION, std::nullopt, nullptr, std::move(memory_backend));
}

// The argument is taken by value and moved into the copy. For example, `with_scheduler(h)` copies
// the state and sets `s.scheduler`. A type with a comma outside parentheses, such as a
// two-argument template, would be split into extra macro arguments, so it needs an alias first.
#define QV_SERVER_STATE_BUILDER(name, field, type) \
  ServerState ServerState::name(type h) const {    \
    ServerState s = *this;                         \
    s.field = std::move(h);                        \
    return s;                                      \
  }

QV_SERVER_STATE_BUILDER(with_scheduler, scheduler, std::shared_ptr<Scheduler>)
QV_SERVER_STATE_BUILDER(with_engine, engine, std::shared_ptr<EngineLoops>)
QV_SERVER_STATE_BUILDER(with_heartbeat_loops, heartbeat_loops, std::shared_ptr<HeartbeatLoops>)
QV_SERVER_STATE_BUILDER(with_embedding_provider, embedding_provider,
                        std::shared_ptr<memory::EmbeddingProvider>)
QV_SERVER_STATE_BUILDER(with_cost_tracker, cost_tracker, std::shared_ptr<Guarded<CostTracker>>)
QV_SERVER_STATE_BUILDER(with_control_state, control_state, std::shared_ptr<ControlState>)
QV_SERVER_STATE_BUILDER(with_world_services, world_services, std::shared_ptr<const WorldServices>)
QV_SERVER_STATE_BUILDER(with_app_config, app_config, std::shared_ptr<const config::AppConfig>)
QV_SERVER_STATE_BUILDER(with_runtime_status, runtime_status, RuntimeStatus)
QV_SERVER_STATE_BUILDER(with_tenant_store, tenant_store, std::shared_ptr<identity::TenantStore>)
QV_SERVER_STATE_BUILDER(with_auth_store, auth_store, std::shared_ptr<identity::AuthStore>)
QV_SERVER_STATE_BUILDER(with_passkey, passkey, std::shared_ptr<identity::PasskeyService>)
QV_SERVER_STATE_BUILDER(with_local_files, local_files, std::shared_ptr<LocalFiles>)
QV_SERVER_STATE_BUILDER(with_external_identity, external_identity,
                        std::shared_ptr<identity::ExternalVerifier>)
QV_SERVER_STATE_BUILDER(with_director_lessons_store, director_lessons_store,
                        std::shared_ptr<DirectorLessonsStore>)
QV_SERVER_STATE_BUILDER(with_heartbeat_results_store, heartbeat_results_store,
                        std::shared_ptr<HeartbeatResultsStore>)
QV_SERVER_STATE_BUILDER(with_architect, architect, std::shared_ptr<architect::Architect>)
QV_SERVER_STATE_BUILDER(with_audit_store, audit_store, std::shared_ptr<architect::AuditStore>)
QV_SERVER_STATE_BUILDER(with_canvas_store, canvas_store, std::shared_ptr<CanvasStore>)
QV_SERVER_STATE_BUILDER(with_entity_docs_store, entity_docs_store, std::shared_ptr<EntityDocsStore>)
QV_SERVER_STATE_BUILDER(with_vault_manager, vault_manager, std::shared_ptr<VaultManager>)
QV_SERVER_STATE_BUILDER(with_model_keys, model_keys, std::shared_ptr<const config::KeyAvailability>)

#undef QV_SERVER_STATE_BUILDER

ServerState ServerState::with_blocking_pools(BlockingPools& pools) const {
  // Only the address is kept, so `pools` must outlive this state and every copy made from it.
  ServerState s = *this;
  s.blocking_pools = &pools;
  return s;
}

// Null until `with_blocking_pools` was called on this state or one it was copied from, so callers
// must check before use.
boost::asio::thread_pool* ServerState::io_pool() const {
  return blocking_pools ? &blocking_pools->io() : nullptr;
}
boost::asio::thread_pool* ServerState::bulk_pool() const {
  return blocking_pools ? &blocking_pools->bulk() : nullptr;
}

}  // namespace qv::gateway
