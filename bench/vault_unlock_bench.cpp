// Vault unlocks against the real binary: ten accounts unlock their own vaults with their master
// passwords at once (each a full Argon2 derivation at the production cost; one vault's unlocks take
// turns, so concurrent ones need vaults of their own) while another caller polls /health. The key
// derivations run on the blocking pool, so the health probe's 99th percentile should stay far below
// the length of one derivation.
//
//   unlock_ms          one unlock alone
//   health_p99_ms      /health during ten concurrent unlocks (the figure that must stay small)
//   health_max_ms      and its worst answer

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"

namespace {

using namespace qv::gateway;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;
using Clock = std::chrono::steady_clock;

constexpr int kUnlockers = 10;
constexpr const char* kPassword = R"({"masterPassword":"correct horse battery staple"})";

HeaderList json_auth(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

struct Target {
  GatewayProcess gateway;
  // The static token's, then one per unlocker: each an account with a vault of its own.
  std::vector<HeaderList> callers;

  Target() : gateway(GatewayProcess::start()) {
    auto token = qv::read_file(gateway.home() / ".quorvessan-world" / "gateway_auth_token");
    if (!token) throw std::runtime_error("no gateway token");
    callers.push_back(json_auth(*token));
    GatewayClient client(gateway.port());
    for (int i = 0; i < kUnlockers; ++i) {
      const qv::Json account{{"username", "unlocker" + std::to_string(i)},
                             {"password", "correct horse battery"}};
      auto r = client.request("POST", "/api/auth/register", account.dump(),
                              {{"Content-Type", "application/json"}});
      if (r.status != 200) throw std::runtime_error("registration failed: " + r.body);
      callers.push_back(json_auth(qv::Json::parse(r.body).at("token").get<std::string>()));
    }
    for (const auto& headers : callers) {
      auto r = client.request("POST", "/api/vault/init", kPassword, headers);
      if (r.status != 200) throw std::runtime_error("vault set-up failed: " + r.body);
    }
  }
};

Target& target() {
  static Target t;
  return t;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_VaultUnlockAlone(benchmark::State& state) {
  Target& t = target();
  GatewayClient client(t.gateway.port());
  for (auto _ : state) {
    auto r = client.request("POST", "/api/vault/unlock", kPassword, t.callers.front());
    if (r.status != 200) state.SkipWithError("unlock failed");
  }
}

void BM_HealthDuringConcurrentUnlocks(benchmark::State& state) {
  Target& t = target();
  std::vector<double> health;
  double unlock_total_ms = 0;
  for (auto _ : state) {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> unlockers;
    const auto start = Clock::now();
    for (int i = 0; i < kUnlockers; ++i) {
      unlockers.emplace_back([&, i] {
        GatewayClient client(t.gateway.port());
        if (client.request("POST", "/api/vault/unlock", kPassword, t.callers[i + 1]).status != 200) ++failed;
        ++done;
      });
    }
    GatewayClient probe(t.gateway.port());
    while (done.load() < kUnlockers) {
      const auto sent = Clock::now();
      if (probe.get("/health").status != 200) ++failed;
      health.push_back(ms_since(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& u : unlockers) u.join();
    unlock_total_ms += ms_since(start);
    if (failed.load() > 0) state.SkipWithError("a request failed");
  }
  std::sort(health.begin(), health.end());
  if (health.empty()) return;
  state.counters["health_p99_ms"] = health[std::min(health.size() - 1, health.size() * 99 / 100)];
  state.counters["health_max_ms"] = health.back();
  state.counters["health_probes"] = static_cast<double>(health.size());
  state.counters["ten_unlocks_ms"] = unlock_total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_VaultUnlockAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HealthDuringConcurrentUnlocks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
