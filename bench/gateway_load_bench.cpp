// The real quorvessan-world binary under load, over loopback HTTP: sixteen client threads, each on
// its own keep-alive connection, for a fixed time per figure.
//
//   Reads/departments   GET /api/departments, answered from memory: the frame's own ceiling
//   Reads/devices       GET /api/devices over 50 registered devices (a 12 KB answer, kept between
//                       device writes); also reports its throughput and 99th percentile against the
//                       departments run
//   Reads/devices during writes   half the clients read the devices, half register them again
//   Writes/devices      POST /api/devices with a new install each time: one durable write per request
//   ColdStart           launch in an empty home until /health is answered (median of 10 launches)
//
// The gateway is the one this build made; QV_BENCH_WORLD_BINARY names another (an older build, to
// compare against).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_figures.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/loopback_port.hpp"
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

GatewayOptions options() {
  GatewayOptions o;
  if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) o.program = other;
  return o;
}

// One gateway for every load figure of the run, so the read figures compare like with like.
struct Target {
  GatewayProcess gateway;
  HeaderList auth;
  HeaderList json_auth;

  Target() : gateway(GatewayProcess::start(options())) {
    const std::string token = read_file(gateway.home() / ".quorvessan-world" / "gateway_auth_token");
    auth = {{"Authorization", "Bearer " + token}};
    json_auth = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    GatewayClient client(gateway.port());
    for (int i = 0; i < 50; ++i) {
      auto r = client.request(
          "POST", "/api/devices",
          R"({"platform":"ios","installId":"seed-)" + std::to_string(i) + R"(","label":"Phone"})", json_auth);
      if (r.status != 200) throw std::runtime_error("seeding a device failed: " + r.body);
    }
  }
};

Target& target() {
  static Target t;
  return t;
}

using bench::LoadFigures;
using bench::report;

// Runs `request(client, thread, n)` from kClients threads for kRun; each answers whether it got 2xx.
// The figures are those of the threads numbered below `measured`.
template <class Request>
LoadFigures load(uint16_t port, Request request, int measured = kClients) {
  return bench::load(port, kClients, kRun, std::move(request), measured);
}

LoadFigures departments_figures;

void BM_Reads_Departments(benchmark::State& state) {
  auto& t = target();
  for (auto _ : state) {
    departments_figures = load(t.gateway.port(), [&](GatewayClient& c, int, size_t) {
      return c.get("/api/departments", t.auth).status == 200;
    });
  }
  report(state, departments_figures);
}
BENCHMARK(BM_Reads_Departments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reads_Devices(benchmark::State& state) {
  auto& t = target();
  LoadFigures f;
  for (auto _ : state) {
    f = load(t.gateway.port(), [&](GatewayClient& c, int, size_t) {
      auto r = c.get("/api/devices", t.auth);
      return r.status == 200 && r.body.size() > 1000;
    });
  }
  report(state, f);
  if (departments_figures.per_second > 0) {
    state.counters["x_departments_per_s"] = f.per_second / departments_figures.per_second;
    state.counters["x_departments_p99"] = f.p99_ms / departments_figures.p99_ms;
  }
}
BENCHMARK(BM_Reads_Devices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Half the clients list the devices while the other half register the seeded ones again (a durable
// write each that keeps the list at 50): the figures are the readers', which should not wait for the
// writers' commits.
void BM_Reads_DevicesDuringWrites(benchmark::State& state) {
  auto& t = target();
  LoadFigures f;
  for (auto _ : state) {
    f = load(
        t.gateway.port(),
        [&](GatewayClient& c, int thread, size_t n) {
          if (thread < kClients / 2) return c.get("/api/devices", t.auth).status == 200;
          const std::string install = "seed-" + std::to_string((static_cast<size_t>(thread) * 7 + n) % 50);
          return c.request("POST", "/api/devices",
                           R"({"platform":"android","installId":")" + install + R"("})", t.json_auth)
                     .status == 200;
        },
        kClients / 2);
  }
  report(state, f);
}
BENCHMARK(BM_Reads_DevicesDuringWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Writes_Devices(benchmark::State& state) {
  auto& t = target();
  static std::atomic<int> round{0};
  const int r = round.fetch_add(1);
  LoadFigures f;
  for (auto _ : state) {
    f = load(t.gateway.port(), [&](GatewayClient& c, int thread, size_t n) {
      const std::string install =
          "load-" + std::to_string(r) + "-" + std::to_string(thread) + "-" + std::to_string(n);
      return c.request("POST", "/api/devices", R"({"platform":"android","installId":")" + install + R"("})",
                       t.json_auth)
                 .status == 200;
    });
  }
  report(state, f);
}
BENCHMARK(BM_Writes_Devices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From launch to the first answered /health in a fresh, empty home. The port is known beforehand so
// that nothing waits on the log; the request sits in the listen backlog until serving begins.
void BM_ColdStart(benchmark::State& state) {
  std::vector<double> launches;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      test::LoopbackPort reserved(false);
      GatewayOptions o = options();
      o.ephemeral_port = false;
      o.args = {"--port", reserved.text()};
      const auto launched = Clock::now();
      GatewayProcess gw(o);
      bool served = false;
      while (!served && Clock::now() - launched < std::chrono::seconds(10)) {
        try {
          GatewayClient client(reserved.port());
          served = client.get("/health").status == 200;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // not bound yet
        }
      }
      if (!served) {
        state.SkipWithError("the gateway never answered /health");
        return;
      }
      launches.push_back(std::chrono::duration<double, std::milli>(Clock::now() - launched).count());
      gw.stop();
    }
  }
  std::sort(launches.begin(), launches.end());
  state.counters["median_ms"] = launches[launches.size() / 2];
  state.counters["max_ms"] = launches.back();
}
BENCHMARK(BM_ColdStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
