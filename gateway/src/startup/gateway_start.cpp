#include "gateway/src/startup/gateway_start.hpp"

#include "memory/sqlite_database.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/logging.hpp"
#include "gateway/src/config/startup_config.hpp"
#include "gateway/src/server/http_server.hpp"
#include "gateway/src/server/router_assembly.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr unsigned kMaxThreads = 8;

std::shared_ptr<spdlog::logger> startup_log() {
  static const auto log = qv::logger("quorvessan_world::startup");
  return log;
}

unsigned worker_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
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

}  // namespace

Status run_gateway(const CommandLine& command_line) {
  // Settled before anything reads a setting; its messages wait for the log output, whose filter
  // comes from the configuration.
  auto settled = config::settle_startup_config(command_line.config, command_line.port);
  if (!settled) return fail(std::move(settled.error()));
  const auto app_config = std::make_shared<const config::AppConfig>(std::move(settled->loaded.config));
  qv::init_tracing(app_config->log_level);
  config::log_startup_config(*settled);

  const unsigned threads = worker_threads();
  asio::io_context io(static_cast<int>(threads));
  // Installed before the listener exists so that a signal arriving during start-up still stops us
  // cleanly instead of killing the process.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  auto server = HttpServer::bind(io, app_config->bind, app_config->port);
  if (!server) return fail(std::move(server.error()));
  HttpServer& http = **server;

  ServerState state = ServerState::initial(std::string(memory::kSqliteBackend));
  state.app_config = app_config;
  http.serve(std::make_shared<const Router>(build_router(state)));

  signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
    if (ec) return;
    startup_log()->info("Shutdown signal received ({}); stopping the server",
                        signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    http.shutdown(kShutdownGrace, [&io] { io.stop(); });
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { run_worker(io); });
  run_worker(io);
  for (auto& t : pool) t.join();
  startup_log()->info("Gateway stopped");
  return {};
}

}  // namespace qv::gateway
