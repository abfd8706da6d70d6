#include "gateway/src/startup/gateway_start.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "common/blocking_pools.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/mirror/environment.hpp"
#include "gateway/src/mirror/layout.hpp"
#include "gateway/src/server/http_server.hpp"
#include "gateway/src/startup/gateway_body.hpp"
#include "gateway/src/startup/gateway_token.hpp"
#include "gateway/src/startup/home_lock.hpp"
#include "gateway/src/startup/leftover_sweep.hpp"
#include "gateway/src/startup/startup_log.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr unsigned kMaxThreads = 8;
constexpr const char* kLockFile = "~/.quorvessan-world/gateway.lock";

unsigned worker_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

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
      startup_log()->info("at most {} connections at a time: the descriptor limit is {}", room,
                          files.rlim_cur);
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
// stores cannot be asked (the resolver logs why). One the key-value store held (an older wizard kept it
// there) may move to the token file; one from the environment or the vault stays where it is.
std::optional<ConfiguredToken> resolve_configured_token(const config::AppConfig& config) {
  auto store = process_secret_store();
  CredentialResolver resolver(store);
  auto prompt = terminal_password_prompt();
  auto token = resolver.resolve_gateway_auth_token(config, *prompt, std::cerr);
  if (!token || !*token) return std::nullopt;
  ConfiguredToken out{std::move(**token), {}};
  const char* from_env = std::getenv("GATEWAY_AUTH_TOKEN");
  const bool env_set = from_env != nullptr && !trim_ascii(from_env).empty();
  if (!env_set && store && store->backend_name() != "vault") {
    const std::string entry(credentials::kGatewayTokenEntry);
    if (auto stored = store->get(entry); stored && stored->expose_copy() == out.value) {
      out.forget = [store, entry] { return store->remove(entry); };
    }
  }
  return out;
}

}  // namespace

Status run_gateway(const CommandLine& command_line, config::StartupConfig settled) {
  config::AppConfig app_config = std::move(settled.loaded.config);
  const auto log_filter_warnings = qv::init_tracing(app_config.log_level, "telemetry.log_level");
  config::log_startup_config(settled, log_filter_warnings);

  const std::string lock_path = config::expand_tilde(kLockFile);
  if (lock_path.starts_with("~/")) {
    return fail("no home folder is known (HOME is unset and the password database has no entry)");
  }
  // Taken before anything of the world is read or written, and before a terminal prompt for the
  // token, and held until the process ends.
  auto home_lock = HomeLock::acquire(lock_path);
  if (!home_lock) return fail(std::move(home_lock.error()));
  // Made 0700 when the gateway makes it; one another program made (or a person, or an older version)
  // may be open to others, and it holds the token, the database and the secret store.
  const std::filesystem::path data_folder = std::filesystem::path(lock_path).parent_path();
  if (auto tightened = config::keep_folder_private(data_folder.string()); !tightened) {
    startup_log()->warn("the data folder {} may be open to other users and cannot be tightened: {}",
                        data_folder.string(), tightened.error().message());
  } else if (*tightened) {
    startup_log()->warn("the data folder {} was open to other users; it is now 0700", data_folder.string());
  }
  // Nothing else writes there yet: what a cut-short write left is certainly no write in progress.
  sweep_write_leftovers(data_folder);

  // Chosen once, before the first secret is read (the token just below), and used by every reader and
  // writer of secrets from here on.
  auto secrets = choose_secret_store(app_config, config::home_folder().value_or(""),
                                     agent_vault_source(process_agent_vault()));
  if (!secrets) return fail(std::move(secrets.error()));
  startup_log()->info("credentials: secrets are kept in {}", secrets->description);
  if (!secrets->warning.empty()) {
    startup_log()->warn("credentials: {} of {}", secrets->warning, settled.file.path);
  }
  install_process_secret_store(std::move(secrets->store));
  if (auto adopted = CredentialResolver(process_secret_store()).adopt_wizard_key(app_config.llm_api_key_env);
      !adopted) {
    startup_log()->warn(
        "credentials: the model key the onboarding wizard stored could not be moved to {}: {}",
        credentials::llm_api_key_entry(app_config.llm_api_key_env), adopted.error().joined());
  } else if (*adopted) {
    startup_log()->info("credentials: the onboarding wizard's model key is now kept as {}",
                        credentials::llm_api_key_entry(app_config.llm_api_key_env));
  }

  // Taken from the settings as the file and the environment give them, before the token is settled.
  const auto environment = mirror::runtime_environment_from(settled.file.path, app_config);

  // Older gateways kept the token beside the configuration file; one found there moves in.
  const auto earlier_token = std::filesystem::path(settled.file.path).parent_path() / "gateway_auth_token";
  if (auto ruled = settle_gateway_token(
          app_config, gateway_token_path(data_folder),
          [&app_config] { return resolve_configured_token(app_config); }, earlier_token);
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
  // once serving begins instead of killing the process halfway through a write. A closed terminal or
  // ssh session (SIGHUP) and a quit key (SIGQUIT) stop it the same way: left to their default they end
  // the process at once, with the runs' programs left working and the world unsaved.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.add(SIGQUIT);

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
  asio::co_spawn(
      asio::make_strand(io),
      gateway_body(io, signals, config, command_line.open, pools, adapters, outgoing, **server, *address),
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
