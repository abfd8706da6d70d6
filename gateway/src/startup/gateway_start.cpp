#include "gateway/src/startup/gateway_start.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/logging.hpp"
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
  // The configured level joins here once there is a configuration.
  qv::init_tracing("info");

  const unsigned threads = worker_threads();
  asio::io_context io(static_cast<int>(threads));
  // Installed before the listener exists so that a signal arriving during start-up still stops us
  // cleanly instead of killing the process.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  auto server = HttpServer::bind(io, kDefaultBindAddress, command_line.port.value_or(kDefaultPort));
  if (!server) return fail(std::move(server.error()));
  HttpServer& http = **server;

  const ServerState state = ServerState::initial("none");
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
