/*
 * Assembles the running gateway's services into one `ServerState` and starts the background loops
 * that work beside them. Control runs in a fixed order: vaults and their sweep, the base state,
 * the runtime agents built from that state, then the scheduler, the engine and last the heartbeat
 * loops, which receive the nearly complete state. The state is built by `with_` calls whose result
 * must be kept. One credential resolver is shared by the agents, the engine's runs and the
 * heartbeats. Passkey setup stands apart, because it needs the port actually bound.
 */
#include "gateway/src/startup/service_assembly.hpp"

#include "common/text.hpp"
#include "gateway/src/engine/engine_loops.hpp"
#include "gateway/src/runtime/agent_runtime.hpp"
#include "gateway/src/runtime/dispatch.hpp"
#include "gateway/src/runtime/scheduler.hpp"
#include "gateway/src/startup/heartbeat_loops.hpp"
#include "gateway/src/startup/runtime_agents.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "common/descendants.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/agent/architect_bindings.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/identity/external_identity.hpp"
#include "gateway/src/identity/passkey_service.hpp"
#include "gateway/src/ops/local_files.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/startup/startup_log.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/settings.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/vault/vault_manager.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kVaultSweepPeriod{60};
constexpr std::chrono::seconds kOrphanReapPeriod{30};

// The variable's text, or `fallback` when it is unset or not valid UTF-8.
std::string env_or(const char* name, const char* fallback) {
  const char* raw = std::getenv(name);
  // A variable that is set but empty counts as set and gives an empty text, not the fallback.
  if (raw == nullptr || !is_valid_utf8(raw)) return fallback;
  return raw;
}

// Locks every vault left idle; runs until the process ends. Locking waits for a vault's own lock,
// which a file write may hold, so the sweep runs on the blocking pool.
asio::awaitable<void> vault_sweep_loop(std::shared_ptr<VaultManager> vaults, BlockingPools* pools) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The due time is kept apart from the timer so that sweeps stay on a fixed beat: one that takes
  // 5 seconds is followed by the next at 60 seconds after its start, not at 65.
  auto next = std::chrono::steady_clock::now();
  while (true) {
    // Capturing by reference works because `vaults` lives in this coroutine's frame, which stays
    // suspended until the blocking call has finished.
    auto swept =
        co_await run_blocking(pools->io(), [&vaults]() -> Result<size_t> { return vaults->sweep(); });
    // A failed sweep is passed over without a log line, and the loop tries again at the next beat.
    if (swept && *swept > 0) startup_log()->debug("auto-locked idle credential vaults locked={}", *swept);
    next += kVaultSweepPeriod;
    timer.expires_at(next);
    // `as_tuple` hands a timer error back as a value; without it the error would be thrown and end
    // the loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Reaps the programs runs left behind that have ended since (descendants.hpp); for a gateway that
// adopted them, until the process ends.
asio::awaitable<void> orphan_reap_loop(BlockingPools* pools) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Unlike the vault sweep, this wait is counted from the end of the last reap, and the first
    // reap comes one full period after the start.
    timer.expires_after(kOrphanReapPeriod);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto reaped = co_await run_blocking(pools->io(), []() -> Result<size_t> { return reap_orphans(); });
    if (reaped && *reaped > 0)
      startup_log()->debug("reaped programs that runs left behind count={}", *reaped);
  }
}

// The jail the chat writes the user's files through: only for a gateway bound to this machine.
// Null, with the reason logged, when there is no home folder or the roots cannot be made.
std::shared_ptr<LocalFiles> build_local_files(const config::AppConfig& config, const std::string& home) {
  if (home.empty()) {
    startup_log()->warn("Local file tools disabled (no home directory)");
    return nullptr;
  }
  // A configured root has its "~" expanded and is used as it stands; otherwise the fallback is a
  // folder under home, so home "/home/u" gives "/home/u/Desktop" for the notes.
  auto root = [&home](const std::optional<std::string>& configured, const char* fallback) {
    return configured ? std::filesystem::path(config::expand_tilde(*configured))
                      : std::filesystem::path(home) / fallback;
  };
  auto jail = std::make_shared<LocalFiles>(root(config.notes_root, "Desktop"),
                                           root(config.projects_root, "Quorvessan"));
  // The roots are made before the jail is handed out, so a caller that gets a non-null jail has
  // had both prepared.
  if (auto made = jail->ensure_roots(); !made) {
    startup_log()->warn("Local file tools disabled (roots unusable) error={}", made.error().joined());
    return nullptr;
  }
  startup_log()->info("Local file tools enabled notes={} projects={}", jail->notes_root().string(),
                      jail->projects_root().string());
  return jail;
}

}  // namespace

// Fails only when the runtime agents cannot be built, which includes a missing world; other
// optional parts are left out or logged. `in.pools` and `in.adapters` are kept as plain pointers
// by loops started here, so both must outlive them.
Result<ServerState> assemble_services(const AssemblyInputs& in, asio::any_io_executor executor) {
  const auto& config = *in.config;
  const auto& stores = *in.stores;

  auto vaults =
      std::make_shared<VaultManager>(std::filesystem::path(in.home) / ".quorvessan-world" / "vaults");
  if (const char* raw = std::getenv("QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL")) {
    // Trimming comes before the test, so a variable holding only blanks counts as unset.
    if (std::string principal(trim_ascii(raw)); !principal.empty()) {
      startup_log()->info(
          "agent runs will resolve credentials from this principal's vault when unlocked principal={}",
          principal);
      register_agent_vault(vaults, principal);
    }
  }
  // Each loop runs on a strand of its own, and being detached it has no one to report to; it holds
  // its own share of the vaults.
  asio::co_spawn(asio::make_strand(executor), vault_sweep_loop(vaults, in.pools), asio::detached);
  // Without adopted orphans there is nothing for the loop to collect, so it is not started.
  if (adopted_orphans())
    asio::co_spawn(asio::make_strand(executor), orphan_reap_loop(in.pools), asio::detached);

  // The memory, world, cost tracker and embedding provider have to be attached in this chain,
  // because `build_runtime_agents` reads them from the state further down.
  ServerState state =
      ServerState::create(QV_VERSION, config.auth_token, in.connection->memory, in.connection->backend)
          .with_cost_tracker(in.cost_tracker)
          .with_control_state(in.world)
          .with_world_services(in.world_services)
          .with_app_config(in.config)
          .with_tenant_store(stores.tenants)
          .with_auth_store(stores.auth)
          .with_director_lessons_store(stores.director_lessons)
          .with_audit_store(stores.audit)
          .with_architect(in.world ? build_architect(in.world, stores.missions, stores.audit) : nullptr)
          .with_heartbeat_results_store(stores.heartbeat_results)
          .with_canvas_store(stores.canvas)
          // Its rows go with their entity when the entity is deleted.
          .with_entity_docs_store(stores.entity_docs)
          .with_vault_manager(vaults)
          .with_embedding_provider(in.embedding_provider)
          .with_blocking_pools(*in.pools);
  // On any other bind address the state is left without local files; on loopback the jail may
  // still be null.
  if (is_loopback_bind(config.bind)) state = state.with_local_files(build_local_files(config, in.home));

  if (config.external_identity) {
    const auto& ext = *config.external_identity;
    startup_log()->info("External identity enabled alongside local accounts issuer={} jwks={} audience={}",
                        ext.issuer, ext.jwks_url, ext.audience.value_or("(any)"));
    state = state.with_external_identity(std::make_shared<identity::ExternalVerifier>(ext, in.outgoing));
  }

  // Keys come from the agent vault, the environment or the credential store, as for every other model call.
  const auto keys = std::make_shared<const CredentialResolver>(process_secret_store());
  state = state.with_model_keys(keys);
  const RuntimeAgentToolContext tool_context{in.pools, in.outgoing, config.coding_agent_permission_bypass,
                                             config.claude_root_permissions};
  // The key lookup may capture `keys` by reference since it is called only during this build. The
  // lookups given to the engine and the heartbeats outlive this function and so hold their own
  // copy of the pointer.
  auto built = build_runtime_agents(
      config, state, *in.adapters,
      [&keys](std::string_view key_env) { return keys->resolve_llm_api_key_for_entity(key_env); },
      runtime_agent_equipment(tool_context));
  if (!built) return fail(std::move(built.error()).context("build runtime agents"));
  // An empty agent list is no error: the scheduler, engine and heartbeats are still started.
  if (built->agents.empty()) {
    startup_log()->warn("No runtime agents configured in [agents.list]; channel runtime will stay idle");
  }

  // The ids are copied out before the agent map is moved into the runtime below; taken later, they
  // would be read from a moved-from map.
  std::vector<std::string> agent_ids;
  for (const auto& [id, agent] : built->agents) agent_ids.push_back(id);
  RuntimeStatus runtime = runtime_status_for(std::move(agent_ids), built->plugin_count);

  auto agent_runtime = build_agent_runtime(config, std::move(built->agents), in.world, in.world_services);
  // Due schedules reach the agents through the dispatcher, which takes over the runtime built just
  // above.
  auto scheduler = std::make_shared<Scheduler>(
      stores.schedules, system_clock(),
      std::make_shared<RuntimeScheduleDispatcher>(std::move(agent_runtime), config.host));

  Scheduler::start(scheduler, executor);
  EngineInputs engine_inputs;
  engine_inputs.world = in.world;
  engine_inputs.services = in.world_services;
  engine_inputs.config = in.config;
  engine_inputs.memory = in.connection->memory;
  // This is a reference into `engine_inputs`, so the fields must be filled before that object is
  // moved into the engine.
  AgentRunEnvironment& runs = engine_inputs.agent_runs;
  runs.world = in.world;
  runs.config = in.config;
  runs.services = in.world_services;
  runs.memory = in.connection->memory;
  // The factory belongs to start-up, which outlives every run.
  runs.adapters = std::shared_ptr<const LlmAdapterFactory>(in.adapters, [](const LlmAdapterFactory*) {});
  // Runs may name an entity, which the resolver receives along with the key variable; the agent
  // build and the heartbeats ask by key variable alone.
  runs.resolve_key = [keys](std::string_view key_env, std::optional<std::string_view> entity_id) {
    return keys->resolve_llm_api_key_for_entity(key_env, entity_id);
  };
  runs.tool_services = ScopedToolServices{&in.pools->io(), in.outgoing};
  auto engine = EngineLoops::start(std::move(engine_inputs), executor);
  // The scheduler and engine are attached before the heartbeats start, so the state passed to them
  // already holds both.
  state = state.with_runtime_status(std::move(runtime))
              .with_scheduler(std::move(scheduler))
              .with_engine(std::move(engine));
  auto heartbeats = HeartbeatLoops::start(
      state, std::shared_ptr<const LlmAdapterFactory>(in.adapters, [](const LlmAdapterFactory*) {}),
      [keys](std::string_view key_env) { return keys->resolve_llm_api_key_for_entity(key_env); }, executor);
  // The heartbeat loops were given a state without themselves; only the returned state carries
  // them.
  return state.with_heartbeat_loops(std::move(heartbeats));
}

// Returns null when the relying party settings are refused, after logging why, so start-up can go
// on without passkeys.
std::shared_ptr<identity::PasskeyService> make_passkey_service(std::uint16_t bound_port) {
  // The default origin is the one `start --open` opens, on the port actually bound: a browser only
  // offers a passkey on the relying party's own origin.
  const std::string default_origin = fmt::format("http://localhost:{}", bound_port);
  auto passkeys = identity::PasskeyService::create(env_or("PASSKEY_RP_ID", "localhost"),
                                                   env_or("PASSKEY_RP_ORIGIN", default_origin.c_str()));
  if (passkeys) {
    // The origin as it will be compared with what browsers send, so a mismatch shows here.
    startup_log()->info("Passkey (WebAuthn) enabled rp_id={} origin={}", (*passkeys)->relying_party().id,
                        (*passkeys)->relying_party().origin);
    return std::move(*passkeys);
  }
  startup_log()->warn("Passkey disabled (invalid RP config) error={}", passkeys.error().joined());
  return nullptr;
}

}  // namespace qv::gateway
