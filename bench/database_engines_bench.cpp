// The same gateway on the embedded SQLite file and on a PostgreSQL server, in one run: durable
// POST /api/tasks and POST /api/captures (each answer a row already committed) and
// GET /api/tasks?limit=50, from 16 keep-alive clients for a fixed time each. The server is a
// throwaway one the run starts, with PostgreSQL's default settings (fsync and full-page writes on,
// unlike the tests' server), so the write figures are those of durable writes on an untuned server.
// QV_BENCH_WORLD_BINARY names another gateway binary to measure (an older build, to compare against).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/load_figures.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"

namespace qv::gateway {
namespace {

using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;

constexpr int kClients = 16;
constexpr auto kRun = std::chrono::seconds(3);

GatewayOptions gateway_options(std::vector<std::pair<std::string, std::string>> env) {
  GatewayOptions options;
  options.env = std::move(env);
  if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) options.program = other;
  return options;
}

// A gateway on one engine, with the tasks the listing pages through.
struct Target {
  GatewayProcess gateway;
  HeaderList json_auth;

  explicit Target(GatewayOptions options) : gateway(GatewayProcess::start(std::move(options))) {
    std::ifstream in(gateway.home() / ".quorvessan-world" / "gateway_auth_token", std::ios::binary);
    std::stringstream token;
    token << in.rdbuf();
    json_auth = {{"Authorization", "Bearer " + token.str()}, {"Content-Type", "application/json"}};
  }
};

// The gateway of `engine`, started once; none (with the reason) when that engine is not there.
Target* target(const std::string& engine, std::string* why) {
  static std::unique_ptr<Target> on_sqlite, on_server;
  static std::string server_missing;
  if (engine == qv::test::kSqliteEngine) {
    if (!on_sqlite) on_sqlite = std::make_unique<Target>(gateway_options({}));
    return on_sqlite.get();
  }
  if (!on_server && server_missing.empty()) {
    auto* server = qv::test::PostgresServer::durable(&server_missing);
    if (server)
      on_server = std::make_unique<Target>(gateway_options({{"SURREAL_URL", server->fresh_schema_url()}}));
  }
  *why = server_missing;
  return on_server.get();
}

const char* engine_of(const benchmark::State& state) {
  return state.range(0) == 0 ? qv::test::kSqliteEngine : qv::test::kPostgresEngine;
}

// Runs `request` from the clients on the gateway of the benchmark's engine and reports the figures.
template <class Request>
qv::bench::LoadFigures run_load(benchmark::State& state, Request request) {
  std::string why;
  Target* t = target(engine_of(state), &why);
  qv::bench::LoadFigures f;
  if (!t) {
    state.SkipWithError(("PostgreSQL not available: " + why).c_str());
    return f;
  }
  for (auto _ : state) {
    f = qv::bench::load(t->gateway.port(), kClients, kRun, [&](GatewayClient& c, int thread, size_t n) {
      return request(c, t->json_auth, thread, n);
    });
  }
  state.SetLabel(engine_of(state));
  qv::bench::report(state, f);
  return f;
}

// Records the SQLite figures of a write and sets the server's against them, measured in the same
// run, as the two are compared.
void compare_with_sqlite(benchmark::State& state, const qv::bench::LoadFigures& f,
                         qv::bench::LoadFigures& on_sqlite) {
  if (state.range(0) == 0) {
    on_sqlite = f;
  } else if (on_sqlite.per_second > 0 && on_sqlite.p99_ms > 0) {
    state.counters["per_s_vs_sqlite"] = f.per_second / on_sqlite.per_second;
    state.counters["p99_vs_sqlite"] = f.p99_ms / on_sqlite.p99_ms;
  }
}

void BM_CreateTask(benchmark::State& state) {
  static qv::bench::LoadFigures on_sqlite;
  const auto f = run_load(state, [](GatewayClient& c, const HeaderList& auth, int thread, size_t n) {
    const std::string body =
        R"({"title":"Follow up on quote )" + std::to_string(thread) + "-" + std::to_string(n) + R"("})";
    return c.request("POST", "/api/tasks", body, auth).status == 200;
  });
  compare_with_sqlite(state, f, on_sqlite);
}
// 0: SQLite; 1: PostgreSQL. Creating runs first, so the listing pages through what it made.
BENCHMARK(BM_CreateTask)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A capture is a row, its feed event and its mirror note, durable before the answer.
void BM_CreateCapture(benchmark::State& state) {
  static qv::bench::LoadFigures on_sqlite;
  const auto f = run_load(state, [](GatewayClient& c, const HeaderList& auth, int thread, size_t n) {
    const std::string body = R"({"raw_text":"load note )" + std::to_string(thread) + "-" + std::to_string(n) +
                             R"(","source":"bench"})";
    return c.request("POST", "/api/captures", body, auth).status == 200;
  });
  compare_with_sqlite(state, f, on_sqlite);
}
BENCHMARK(BM_CreateCapture)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListTasks(benchmark::State& state) {
  run_load(state, [](GatewayClient& c, const HeaderList& auth, int, size_t) {
    return c.request("GET", "/api/tasks?limit=50", "", auth).status == 200;
  });
}
BENCHMARK(BM_ListTasks)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
