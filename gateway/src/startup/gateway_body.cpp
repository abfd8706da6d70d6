#include "gateway/src/startup/gateway_body.hpp"

#include <csignal>
#include <iostream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/allocator.hpp"
#include "common/blocking_pools.hpp"
#include "common/cost_tracker.hpp"
#include "common/guarded.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/api/entities/entity_deletion.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/config/served_names.hpp"
#include "gateway/src/engine/engine_loops.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/engine/run_recovery.hpp"
#include "gateway/src/heartbeat/notifications.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/ops/relay_client.hpp"
#include "gateway/src/ops/remote_access.hpp"
#include "gateway/src/runtime/scheduler.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/http_server.hpp"
#include "gateway/src/startup/brain_check.hpp"
#include "gateway/src/startup/dashboard_open.hpp"
#include "gateway/src/startup/database_connection.hpp"
#include "gateway/src/startup/database_hold_watch.hpp"
#include "gateway/src/startup/embedding_probe.hpp"
#include "gateway/src/startup/gateway_start.hpp"
#include "gateway/src/startup/gateway_token.hpp"
#include "gateway/src/startup/heartbeat_loops.hpp"
#include "gateway/src/startup/heartbeat_services.hpp"
#include "gateway/src/startup/host_services.hpp"
#include "gateway/src/startup/mirror_repair.hpp"
#include "gateway/src/startup/persistence.hpp"
#include "gateway/src/startup/service_assembly.hpp"
#include "gateway/src/startup/shutdown_signal.hpp"
#include "gateway/src/startup/startup_log.hpp"
#include "gateway/src/startup/store_schemas.hpp"
#include "gateway/src/startup/world_startup.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/lesson_embeddings.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/world/change_hub.hpp"
#include "gateway/src/world/late_outcome.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr const char* kSnapshotFile = "~/.quorvessan-world/control_state.json";

std::shared_ptr<spdlog::logger> main_log() {
  static const auto log = qv::logger("quorvessan_world");
  return log;
}

}  // namespace

asio::awaitable<Status> gateway_body(asio::io_context& io, asio::signal_set& signals,
                                     std::shared_ptr<const config::AppConfig> config, bool open_flag,
                                     BlockingPools& pools, const LlmAdapterFactory& adapters,
                                     std::shared_ptr<HttpClient> outgoing, HttpServer& http,
                                     const ListenAddress& address) {
  const auto home = config::home_folder().value_or("");

  // Reads get a thread (and a connection) each up to the pool's size; the writer has its own thread.
  const memory::DatabaseThreads db_threads(pools.db_reads(), pools.db_writes(), pools.db_read_threads());
  auto connection = co_await open_gateway_database(*config, home, db_threads, process_secret_store());
  if (!connection) co_return fail(std::move(connection.error()));
  // From here on the hold is kept in view, not only checked at the next write.
  auto database_hold = std::make_shared<DatabaseHold>();
  auto hold_watch = DatabaseHoldWatch::start(io.get_executor(), connection->db, database_hold);

  auto stores = co_await define_store_schemas(connection->db, pools.cpu());
  co_await seed_directors_at_startup(stores, home);

  // The conversation sessions must be readable before anything else is loaded: a memory store that
  // cannot list them is a database that does not work.
  auto sessions = co_await connection->memory->list_sessions();
  if (!sessions) co_return fail(std::move(sessions.error()));
  startup_log()->debug("conversation sessions loaded count={}", sessions->size());

  main_log()->info("Quorvessan gateway starting bind_addr={} memory_backend={}", address.display,
                   connection->backend);

  auto cost_tracker = std::make_shared<Guarded<CostTracker>>();

  const std::string snapshot_path = config::expand_tilde(kSnapshotFile);
  // Built once and shared by everything that writes the world through to its stores.
  WorldServices service_values = world_services_from(stores, snapshot_path);
  auto notifications = start_notifications(*config, stores, outgoing, io.get_executor());
  service_values.notifications = notifications;
  service_values.changes = std::make_shared<ChangeHub>();
  auto services = std::make_shared<const WorldServices>(std::move(service_values));
  auto world = co_await load_world_at_startup(*config, stores, *services, snapshot_path, pools.io());
  world->claude_root_permissions = config->claude_root_permissions;
  // A commit answered as not known that the server kept after all shows in the world at once.
  // The database keeps the listener for its life and the world keeps the database: the listener holds
  // the world weakly, or neither would ever be freed.
  // The services hold the stores, which hold the database, so they are held weakly too. The rows of
  // the collections kept row by row and those of the tasks, entities and missions are both read back.
  connection->db->on_outcome_learned([executor = io.get_executor(), held = std::weak_ptr<ControlState>(world),
                                      held_services = std::weak_ptr<const WorldServices>(services)](
                                         bool kept, size_t still_unknown) {
    auto world = held.lock();
    if (!world) return;
    main_log()->warn("database: a commit answered as not known was {}; its rows are read back into memory",
                     kept ? "kept by the server" : "not kept by the server");
    auto reread = [world, held_services, none_left = still_unknown == 0]() -> asio::awaitable<void> {
      co_await world->journal.reread_unknown(none_left);
      if (auto services = held_services.lock()) co_await read_back_unknown_rows(*world, *services, none_left);
    };
    asio::co_spawn(executor, std::move(reread), asio::detached);
  });
  world->host_rule = std::make_shared<const config::HostSettings>(config->host);
  co_await recover_interrupted_work(world, services, config->host);
  // Loading held the world several times over (the record, the file, the table rows); the memory
  // those copies took goes back to the system rather than staying with the process for its life.
  release_free_memory();

  PersistenceLoop persistence(io.get_executor(),
                              PersistenceTargets{snapshot_path, world, stores.snapshots, services});

  // Before the agents, the chat and the heartbeats are built: each keeps the provider it is given.
  const CredentialResolver embedding_keys(process_secret_store());
  EmbeddingProbeInputs probe{config.get(),
                             [&embedding_keys](const std::string& key_env) {
                               return embedding_keys.resolve_llm_api_key_for_entity(key_env);
                             },
                             &pools.net(), outgoing};
  auto embedder = co_await choose_embedding_provider(std::move(probe));

  // The loops made from here on tick first once the port serves (and at the latest when this body
  // ends, however it ends).
  PeriodicLoop::FirstTicksHeld first_ticks;
  const AssemblyInputs inputs{config, &*connection, &stores,   world,    services, cost_tracker,
                              home,   &pools,       &adapters, outgoing, embedder};
  auto assembled = assemble_services(inputs, io.get_executor());
  if (!assembled) co_return fail(std::move(assembled.error()));
  ServerState state = std::move(*assembled);
  state.database_hold = database_hold;
  // Before anything looks at the world: an entity whose deletion a crash cut off is not seen again.
  co_await api::finish_entity_deletions(state);
  auto accountability = start_accountability(world, services, stores, io.get_executor());
  // Null, with nothing started, while no embedding provider of the lessons' dimension is kept.
  auto lesson_sweep = lessons::spawn_embedding_backfill_sweep(io.get_executor(), state.director_lessons_store,
                                                              state.embedding_provider);
  // Cut-off sessions go on now that the task executor exists: a resumed session of one of its tasks
  // holds the executor's busy flag, so no tick starts a second session beside it.
  ResumeOptions resume;
  if (state.engine && state.engine->task_executor()) {
    resume.lease_busy = [executor = state.engine->task_executor()] { return executor->try_lease(); };
  }
  resume_interrupted(world, services, io.get_executor(), std::move(resume));
  const HostServiceInputs host_inputs{world, connection->db, outgoing, &pools.io()};
  HostServices host_services = HostServices::start(io.get_executor(), host_inputs);

  // Only now does the port take connections: a client of a gateway still loading its world is
  // refused at once and tries again, instead of waiting on a connection nobody answers yet.
  if (auto listening = http.listen(); !listening) co_return listening;
  // The first pass looks at every record of the world (a digest of each against its row), work the
  // start itself never needs: it runs once the port is open, not beside the loading it would slow.
  persistence.start();
  // Only a home nobody has claimed yet is set up with the token, and only from this computer.
  if (state.auth_store && is_loopback_bind(config->bind)) {
    if (auto claimed = co_await state.auth_store->has_password("bearer"); claimed && !*claimed) {
      startup_log()->info(
          "First run: the dashboard asks once for the gateway's token (GATEWAY_AUTH_TOKEN, or the file "
          "~/.quorvessan-world/gateway_auth_token) to set your user name and password");
    }
  }
  // The bound port, not the configured one: with port 0 only the listener knows where it is.
  if (open_flag) open_dashboard_later(io.get_executor(), http.port());
  state.passkey = make_passkey_service(http.port());
  // The first shutdown signal is taken from here on by a watcher that keeps it for the body and ends
  // a brain check still running, with the program it runs, instead of waiting out the check's limit.
  ShutdownSignal shutdown_signal(io, signals);

  // Connections wait in the listen queue meanwhile; the check's own limit bounds how long.
  co_await check_configured_brain(*config, brain_check_limit_from_environment(), std::cerr,
                                  shutdown_signal.stop_token());

  // Routes that speak of this gateway's own address (the remote-access report and the pairing code)
  // need the bound port too.
  if (state.app_config && state.app_config->port != http.port()) {
    auto bound = std::make_shared<config::AppConfig>(*state.app_config);
    bound->port = http.port();
    state.app_config = std::move(bound);
  }
  http.serve(std::make_shared<const Router>(build_router(state)));
  first_ticks.release();
  // Tailscale serve passes a phone's requests on under the tailnet name, which the gateway must answer
  // to from the first one after a start: learned once now, off the request path (it runs
  // `tailscale`, each run bounded by its limit), and again whenever the remote-access report is made.
  if (state.served_names) {
    boost::asio::post(pools.net(), [names = state.served_names, port = http.port()] {
      const ops::RemoteStatus report = ops::remote_status(port, ops::probe_options_from_env());
      if (report.tailscaleDnsName) names->add(*report.tailscaleDnsName);
    });
  }
  // Notes a stop cut off are written again in the background: a home whose mirror lost its mark
  // serves at once, and a stop ends the repair where it is.
  auto notes_mark = NotesMark::start(io.get_executor(), *world, services);
  // Replays go to the bound port: with port 0 in the configuration only the listener knows it.
  if (auto relay = ops::RelayClientConfig::from_env(http.port())) {
    startup_log()->info("relay link enabled gateway_id={} url={}", relay->gateway_id, relay->link_url());
    ops::start_relay_link(io.get_executor(), std::move(*relay));
  }

  const int signal_number = co_await shutdown_signal.wait();
  const char* signal_name = ::sigabbrev_np(signal_number);
  main_log()->info("Shutdown signal received (SIG{}); stopping the server",
                   signal_name ? signal_name : "TERM");
  notes_mark->halt();
  // The listener closes at once: the stops below can take seconds on a loaded machine, and a gateway
  // on its way out must neither take new connections nor leave the ones it took unanswered.
  RequestDrain drain(io, http, std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownDrain));

  // The persistence loop and the scheduler end first so that neither overlaps the final flush;
  // requests are then let finish so that what they changed is in the flushed copies.
  co_await persistence.stop();
  if (state.scheduler) state.scheduler->stop();
  if (state.engine) state.engine->stop();
  accountability->stop();
  if (lesson_sweep) lesson_sweep->stop();
  if (state.heartbeat_loops) state.heartbeat_loops->stop();
  co_await host_services.stop();
  // The tabs' change streams end at once: they would otherwise hold the drain to its limit.
  services->changes->close();
  co_await drain.wait();

  // Named before the co_await: g++ 12 destroys a temporary inside a co_await expression twice.
  const PersistenceTargets targets{snapshot_path, world, stores.snapshots, services};
  co_await flush_on_shutdown(targets);
  co_await notes_mark->stop();
  notifications->stop();
  main_log()->info("Graceful shutdown: control state flushed");
  hold_watch->stop();
  if (auto lost = hold_watch->exit_reason()) co_return fail(std::move(*lost));
  main_log()->info("Quorvessan gateway shut down cleanly");
  co_return Status{};
}

}  // namespace qv::gateway
