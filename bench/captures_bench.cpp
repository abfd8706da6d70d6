// Capture creation on the real quorvessan-world binary over loopback HTTP: sixteen client threads,
// each on its own keep-alive connection, for a fixed time per figure. Every answered capture is in
// its table before the answer (and its note is written), so the figure is durable captures per second.
//
//   Create/plain       POST /api/captures with a short text and no entity
//   Create/external    POST /api/external-captures, a new outside item each time (the duplicate
//                      look-up through the table's index, then the creation)
//
// QV_BENCH_WORLD_BINARY names another gateway program to measure (an older build, to compare).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway {
namespace {

using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr auto kRun = std::chrono::seconds(3);

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Target {
  GatewayProcess gateway;
  HeaderList json_auth;
  Target() : gateway(GatewayProcess::start(options())) {
    const std::string token = read_file(gateway.home() / ".quorvessan-world" / "gateway_auth_token");
    json_auth = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  }
  static GatewayOptions options() {
    GatewayOptions o;
    if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) o.program = other;
    return o;
  }
};

Target& target() {
  static Target t;
  return t;
}

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  size_t failures = 0;
};

template <class Request>
Figures load(uint16_t port, Request request) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<size_t> failures{0};
  const auto start = Clock::now();
  const auto end = start + kRun;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      GatewayClient client(port);
      auto& mine = latencies[static_cast<size_t>(t)];
      for (size_t n = 0; Clock::now() < end; ++n) {
        const auto sent = Clock::now();
        const bool ok = request(client, t, n);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  f.per_second = static_cast<double>(all.size() - failures.load()) / seconds;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.failures = failures.load();
  return f;
}

void report(benchmark::State& state, const Figures& f) {
  state.counters["per_s"] = f.per_second;
  state.counters["p50_ms"] = f.p50_ms;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["failed"] = static_cast<double>(f.failures);
}

void BM_Create_Plain(benchmark::State& state) {
  auto& t = target();
  Figures f;
  for (auto _ : state) {
    f = load(t.gateway.port(), [&](GatewayClient& c, int thread, size_t n) {
      const std::string body = R"({"raw_text":"load note )" + std::to_string(thread) + "-" +
                               std::to_string(n) + R"(","source":"bench"})";
      return c.request("POST", "/api/captures", body, t.json_auth).status == 200;
    });
  }
  report(state, f);
}
BENCHMARK(BM_Create_Plain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Create_External(benchmark::State& state) {
  auto& t = target();
  static std::atomic<int> round{0};
  const int r = round.fetch_add(1);
  Figures f;
  for (auto _ : state) {
    f = load(t.gateway.port(), [&](GatewayClient& c, int thread, size_t n) {
      const std::string id = std::to_string(r) + "-" + std::to_string(thread) + "-" + std::to_string(n);
      const std::string body = R"({"raw_text":"outside item","source":"bench","external_id":")" + id + "\"}";
      return c.request("POST", "/api/external-captures", body, t.json_auth).status == 200;
    });
  }
  report(state, f);
}
BENCHMARK(BM_Create_External)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
