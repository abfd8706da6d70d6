#include "gateway/src/startup/gateway_start.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "common/cost_tracker.hpp"
#include "common/guarded.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/api/router_assembly.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/mirror/environment.hpp"
#include "gateway/src/mirror/layout.hpp"
#include "gateway/src/engine/engine_loops.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/engine/run_recovery.hpp"
#include "gateway/src/heartbeat/notifications.hpp"
#include "gateway/src/startup/heartbeat_services.hpp"
#include "gateway/src/runtime/scheduler.hpp"
#include "gateway/src/startup/heartbeat_loops.hpp"
#include "gateway/src/server/http_server.hpp"
#include "gateway/src/startup/brain_check.hpp"
#include "gateway/src/startup/dashboard_open.hpp"
#include "gateway/src/startup/database_connection.hpp"
#include "gateway/src/startup/gateway_token.hpp"
#include "gateway/src/startup/home_lock.hpp"
#include "gateway/src/startup/persistence.hpp"
#include "gateway/src/startup/service_assembly.hpp"
#include "gateway/src/startup/store_schemas.hpp"
#include "gateway/src/startup/world_startup.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr unsigned kMaxThreads = 8;
constexpr const char* kSnapshotFile = "~/.quorvessan-world/control_state.json";
constexpr const char* kLockFile = "~/.quorvessan-world/gateway.lock";

std::shared_ptr<spdlog::logger> main_log() {
  static const auto log = qv::logger("quorvessan_world");
  return log;
}

std::shared_ptr<spdlog::logger> startup_log() {
  static const auto log = qv::logger("quorvessan_world::startup");
  return log;
}

unsigned worker_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads); }

// Descriptors kept for everything but client connections: the database, logs, child processes.
constexpr rlim_t kReservedDescriptors = 128;

ServerLimits server_limits(const config::AppConfig& config) {
  ServerLimits limits;
  limits.header_timeout = std::chrono::seconds(config.header_timeout_secs);
  limits.body_timeout = std::chrono::seconds(config.body_timeout_secs);
  limits.idle_timeout = std::chrono::seconds(config.idle_timeout_secs);
  limits.max_connections = config.max_connections;
  // A cap above what the descriptor limit allows would never be reached: accept would fail first,
  // and the longest idle connections would never be closed to let the operator in.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t spare = kReservedDescriptors + limits.loopback_headroom;
    const rlim_t room = files.rlim_cur > spare + 1 ? files.rlim_cur - spare : 1;
    if (limits.max_connections > room) {
      startup_log()->info("at most {} connections at a time: the descriptor limit is {}", room, files.rlim_cur);
      limits.max_connections = static_cast<std::size_t>(room);
    }
  }
  return limits;
}

// A handler that throws would otherwise end the thread and the process with it.
void run_worker(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      startup_log()->error("runtime: task failed: {}", e.what());
    } catch (...) {
      startup_log()->error("runtime: task failed");
    }
  }
}

// The gateway token from the environment or the credential stores; nothing when none is set or the
// stores cannot be asked (the resolver logs why).
std::optional<std::string> resolve_configured_token(const config::AppConfig& config) {
  CredentialResolver resolver(std::make_shared<credentials::SecretServiceStore>());
  auto prompt = terminal_password_prompt();
  auto token = resolver.resolve_gateway_auth_token(config, *prompt, std::cerr);
  if (!token) return std::nullopt;
  return *token;
}

using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Waits for the first interrupt or terminate signal, asks what runs under `stop` to end, and hands
// the signal on through `received`, which holds it until it is read.
asio::awaitable<void> watch_signals(asio::signal_set& signals, std::shared_ptr<std::stop_source> stop,
                                    std::shared_ptr<SignalChannel> received) {
  auto [ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  stop->request_stop();
  received->try_send(ec, signal_number);
}

// Everything after the listener is bound, on the runtime: returns when the gateway has shut down.
asio::awaitable<Status> gateway_body(asio::io_context& io, asio::signal_set& signals,
                                     std::shared_ptr<const config::AppConfig> config, bool open_flag,
                                     BlockingPools& pools, const LlmAdapterFactory& adapters,
                                     std::shared_ptr<HttpClient> outgoing, HttpServer& http,
                                     const ListenAddress& address) {
  const auto home = config::home_folder().value_or("");

  // Reads get a thread (and a connection) each up to the pool's size; the writer has its own thread.
  const memory::DatabaseThreads db_threads(pools.db_reads(), pools.db_writes(), pools.db_read_threads());
  auto connection = co_await open_gateway_database(*config, home, db_threads);
  if (!connection) co_return fail(std::move(connection.error()));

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
  auto services = std::make_shared<const WorldServices>(std::move(service_values));
  auto world = co_await load_world_at_startup(*config, stores, *services, snapshot_path, pools.io());
  world->claude_root_permissions = config->claude_root_permissions;
  co_await recover_interrupted_work(world, services);
  // Loading held the world several times over (the record, the file, the table rows); the memory
  // those copies took goes back to the system rather than staying with the process for its life.
  ::malloc_trim(0);

  PersistenceLoop persistence(io.get_executor(),
                              PersistenceTargets{snapshot_path, world, stores.snapshots, services});
  persistence.start();

  const AssemblyInputs inputs{config,       &*connection, &stores, world,   services, cost_tracker,
                              home,         &pools,       &adapters, outgoing};
  auto assembled = assemble_services(inputs, io.get_executor());
  if (!assembled) co_return fail(std::move(assembled.error()));
  ServerState state = std::move(*assembled);
  auto accountability = start_accountability(world, services, stores, io.get_executor());
  // Cut-off sessions go on now that the task executor exists: a resumed session of one of its tasks
  // holds the executor's busy flag, so no tick starts a second session beside it.
  ResumeOptions resume;
  if (state.engine && state.engine->task_executor()) {
    resume.lease_busy = [executor = state.engine->task_executor()] { return executor->try_lease(); };
  }
  resume_interrupted(world, services, io.get_executor(), std::move(resume));

  // Only now does the port take connections: a client of a gateway still loading its world is
  // refused at once and tries again, instead of waiting on a connection nobody answers yet.
  if (auto listening = http.listen(); !listening) co_return listening;
  // The bound port, not the configured one: with port 0 only the listener knows where it is.
  if (open_flag) open_dashboard_later(io.get_executor(), http.port());
  // The first shutdown signal is taken from here on by a watcher that keeps it for the body and ends
  // a brain check still running, with the program it runs, instead of waiting out the check's limit.
  auto shutting_down = std::make_shared<std::stop_source>();
  auto received = std::make_shared<SignalChannel>(io, 1);
  asio::co_spawn(io, watch_signals(signals, shutting_down, received), asio::detached);

  // Connections wait in the listen queue meanwhile; the check's own limit bounds how long.
  co_await check_configured_brain(*config, brain_check_limit_from_environment(), std::cerr,
                                  shutting_down->get_token());

  http.serve(std::make_shared<const Router>(build_router(state)));

  auto [ec, signal_number] = co_await received->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) startup_log()->warn("Failed to listen for shutdown signals: {}", ec.message());
  main_log()->info("Shutdown signal received ({}); stopping the server",
                   signal_number == SIGINT ? "SIGINT" : "SIGTERM");

  // The persistence loop and the scheduler end first so that neither overlaps the final flush;
  // requests are then let finish so that what they changed is in the flushed copies.
  co_await persistence.stop();
  if (state.scheduler) state.scheduler->stop();
  if (state.engine) state.engine->stop();
  accountability->stop();
  if (state.heartbeat_loops) state.heartbeat_loops->stop();
  asio::experimental::concurrent_channel<void(boost::system::error_code)> drained(io, 1);
  http.shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownDrain),
                [&drained] { drained.try_send(boost::system::error_code{}); });
  co_await drained.async_receive(asio::as_tuple(asio::use_awaitable));

  // Named before the co_await: g++ 12 destroys a temporary inside a co_await expression twice.
  const PersistenceTargets targets{snapshot_path, world, stores.snapshots, services};
  co_await flush_on_shutdown(targets);
  notifications->stop();
  main_log()->info("Graceful shutdown: control state flushed");
  main_log()->info("Quorvessan gateway shut down cleanly");
  co_return Status{};
}

}  // namespace

Status run_gateway(const CommandLine& command_line, config::StartupConfig settled) {
  config::AppConfig app_config = std::move(settled.loaded.config);
  qv::init_tracing(app_config.log_level);
  config::log_startup_config(settled);

  const std::string lock_path = config::expand_tilde(kLockFile);
  if (lock_path.starts_with("~/")) {
    return fail("no home folder is known (HOME is unset and the password database has no entry)");
  }
  // Taken before anything of the world is read or written, and before a terminal prompt for the
  // token, and held until the process ends.
  auto home_lock = HomeLock::acquire(lock_path);
  if (!home_lock) return fail(std::move(home_lock.error()));

  // Taken from the settings as the file and the environment give them, before the token is settled.
  const auto environment = mirror::runtime_environment_from(settled.file.path, app_config);

  if (auto ruled = settle_gateway_token(app_config, settled.file.path,
                                        [&app_config] { return resolve_configured_token(app_config); });
      !ruled) {
    return ruled;
  }
  auto config = std::make_shared<const config::AppConfig>(std::move(app_config));

  const unsigned threads = worker_threads();
  // Built before the runtime and joined after it has stopped: work still queued when the gateway
  // stops may refer to what the runtime's coroutines own.
  BlockingPools pools(BlockingPoolSizes::for_machine(std::thread::hardware_concurrency()));
  // The one outgoing client of the model adapters; like the pools it outlives the runtime, so a
  // transfer still running at shutdown never calls back into a coroutine that is gone.
  const auto outgoing = std::make_shared<HttpClient>();
  const AdapterFactory adapters(outgoing);
  asio::io_context io(static_cast<int>(threads));
  // Installed before anything runs, so that a signal arriving during start-up is kept and acted on
  // once serving begins instead of killing the process halfway through a write.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  // Bound before the world's files are touched: a start that cannot have its port leaves them as they
  // were. It listens once the world is loaded (gateway_body).
  auto address = listen_address(config->bind, config->port);
  if (!address) return fail(std::move(address.error()));
  auto server = HttpServer::bind(io, address->host, address->port, server_limits(*config));
  if (!server) {
    return fail(std::move(server.error()).context(fmt::format("Failed to bind {}", address->display)));
  }

  mirror::ensure_workspace_layout("default");
  mirror::mirror_runtime_environment(environment);

  Status result = fail("the gateway stopped before start-up completed");
  asio::co_spawn(io, gateway_body(io, signals, config, command_line.open, pools, adapters, outgoing, **server, *address),
                 [&](std::exception_ptr e, Status s) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       result = fail("gateway failed: {}", ex.what());
                     } catch (...) {
                       result = fail("gateway failed");
                     }
                   } else {
                     result = std::move(s);
                   }
                   // The loops still running end with the process.
                   io.stop();
                 });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { run_worker(io); });
  run_worker(io);
  for (auto& t : pool) t.join();
  pools.join();
  return result;
}

}  // namespace qv::gateway
