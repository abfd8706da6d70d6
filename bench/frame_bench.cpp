// The frame's own cost, measured against a bare Beast server (bench/reference/health_server.cpp: N
// threads on one io_context, a coroutine per connection, no strand) in one run: the servers pinned to
// the same two cores, `wrk` (2 threads, 16 connections) pinned to two others, paired slices with the
// order alternating, so that a noisy neighbour weighs on both.
//
//   Frame/health       the reference's /health, then the gateway's /health
//   Frame/departments  the gateway's /api/departments with its static token, against the same
//                      reference /health
//   Frame/session      /api/departments with the session token of an account the benchmark
//                      registers through the API, against the same reference /health
//   Frame/strand       the same reference run with a strand per connection (`--strand`), against the
//                      bare one: what the strand alone costs
//   Frame/session_after_idle
//                      the session token's first slice after the gateways have been left idle for
//                      QV_BENCH_IDLE_SECS (default 65: past the session cache's answers and the once-a-
//                      minute write of the last use); its slowest request (max_ms) is what a pause costs
//
// Each reports the medians over the slices of the gateway's throughput as a share of the
// reference's (x_per_s), its CPU per request as a multiple of the reference's (x_cpu) and its 99th
// percentile as a multiple (x_p99), besides the gateway's own figures. A table of every slice is
// printed too.
//
// QV_BENCH_CORES="2,3:6,7" names the servers' cores and the load's (default: the first four this
// process may run on; with fewer, nothing is pinned). QV_BENCH_SLICES (default 8) and
// QV_BENCH_SLICE_SECS (default 3) size the run. QV_BENCH_WORLD_BINARY names another gateway build.
// QV_BENCH_BASELINE_BINARY names an older build to measure in the same slices, on the same cores,
// against the same reference (counters `base_*`), so that before and after see the same machine.
// QV_BENCH_CONTEND=N runs `stress-ng --cpu N` on the servers' cores during every slice, so that each
// server's threads wait for a core as on a machine loaded past its core count.
// Needs `wrk` on the PATH (scripts/install-deps.sh installs it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "bench/load_figures.hpp"
#include "common/json/value.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway {
namespace {

using test::GatewayOptions;
using test::GatewayProcess;

struct Cores {
  std::string servers;  // taskset lists; empty: not pinned
  std::string load;
};

Cores pick_cores() {
  if (const char* given = std::getenv("QV_BENCH_CORES"); given && *given) {
    const std::string text = given;
    const auto colon = text.find(':');
    if (colon != std::string::npos) return {text.substr(0, colon), text.substr(colon + 1)};
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> mine;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) mine.push_back(c);
    }
  }
  if (mine.size() < 4) return {};
  return {std::to_string(mine[0]) + "," + std::to_string(mine[1]),
          std::to_string(mine[2]) + "," + std::to_string(mine[3])};
}

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

// Every thread the process has now; the threads it starts later inherit their parent's cores.
void pin(pid_t pid, const std::string& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream list(cores);
  for (std::string c; std::getline(list, c, ',');) CPU_SET(std::stoi(c), &set);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Slice {
  double per_second = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double cpu_us = 0;  // server CPU per request
  long long failures = 0;
};

// "10.60ms" -> 10.6
double wrk_ms(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

// `stress-ng --cpu N` on the servers' cores for `seconds`, when QV_BENCH_CONTEND asks for it.
std::optional<std::thread> contend(const Cores& cores, int seconds) {
  const char* n = std::getenv("QV_BENCH_CONTEND");
  if (!n || std::atoi(n) <= 0 || cores.servers.empty()) return std::nullopt;
  ProcessOptions o;
  o.program = "taskset";
  o.args = {"-c",        cores.servers,
            "stress-ng", "--quiet",
            "--cpu",     std::to_string(std::atoi(n)),
            "--timeout", std::to_string(seconds) + "s"};
  o.timeout = std::chrono::seconds(seconds + 30);
  return std::thread([o = std::move(o)]() mutable {
    auto run = run_process_blocking(std::move(o));
    if (!run || !run->success()) std::fprintf(stderr, "stress-ng failed: %s\n", run ? run->err.c_str() : "");
  });
}

// One wrk run against `port`; the server's CPU from /proc over the same time.
Slice slice(pid_t server, uint16_t port, const std::string& path, const std::string& bearer,
            const Cores& cores, int seconds) {
  auto hog = contend(cores, seconds);
  std::vector<std::string> wrk{"wrk", "-t2", "-c16", "-d" + std::to_string(seconds) + "s", "--latency"};
  if (!bearer.empty()) {
    wrk.push_back("-H");
    wrk.push_back("Authorization: Bearer " + bearer);
  }
  wrk.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  ProcessOptions o;
  if (cores.load.empty()) {
    o.program = wrk.front();
    o.args.assign(wrk.begin() + 1, wrk.end());
  } else {
    o.program = "taskset";
    o.args = {"-c", cores.load};
    o.args.insert(o.args.end(), wrk.begin(), wrk.end());
  }
  o.timeout = std::chrono::seconds(seconds + 30);
  const double cpu_before = bench::cpu_seconds(server);
  auto run = run_process_blocking(std::move(o));
  const double cpu = bench::cpu_seconds(server) - cpu_before;
  if (hog) hog->join();
  if (!run || !run->success()) {
    throw std::runtime_error("wrk failed: " +
                             (run ? run->status_text() + " " + run->err : run.error().joined()));
  }
  Slice s;
  long long requests = 0;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") words >> s.per_second;
    if (first == "Latency" &&
        line.find("Distribution") == std::string::npos) {  // average, deviation, slowest
      std::string avg, dev, slowest;
      words >> avg >> dev >> slowest;
      s.max_ms = wrk_ms(slowest);
    }
    if (first == "99%") {
      std::string v;
      words >> v;
      s.p99_ms = wrk_ms(v);
    }
    if (line.find(" requests in ") != std::string::npos) requests = std::atoll(first.c_str());
    if (line.find("Non-2xx or 3xx responses:") != std::string::npos) {
      s.failures += std::atoll(line.substr(line.rfind(':') + 1).c_str());
    }
    if (first == "Socket" && line.find("errors:") != std::string::npos) s.failures += 1;
  }
  if (requests > 0) s.cpu_us = cpu * 1e6 / static_cast<double>(requests);
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A session token of an account registered through the API, as a person signing in gets one.
std::string session_token(uint16_t port) {
  test::GatewayClient client(port);
  const Json body{{"username", "frame-bench"}, {"password", "frame bench passphrase 4417"}};
  const auto r =
      client.request("POST", "/api/auth/register", body.dump(), {{"Content-Type", "application/json"}});
  if (r.status != 200)
    throw std::runtime_error("register failed: " + std::to_string(r.status) + " " + r.body);
  return Json::parse(r.body).at("token").get<std::string>();
}

// A gateway measured, with its static token and the session token of an account registered on it.
struct Gateway {
  explicit Gateway(GatewayOptions o) : process(GatewayProcess::start(std::move(o))) {
    token = read_file(process.home() / ".quorvessan-world" / "gateway_auth_token");
    session = session_token(process.port());
  }
  GatewayProcess process;
  std::string token;
  std::string session;
};

std::optional<GatewayOptions> baseline_options() {
  const char* older = std::getenv("QV_BENCH_BASELINE_BINARY");
  if (!older || !*older) return std::nullopt;
  GatewayOptions o;
  o.program = older;
  return o;
}

struct Servers {
  Cores cores = pick_cores();
  GatewayProcess reference;
  GatewayProcess strand_reference;
  Gateway gateway;
  std::optional<Gateway> baseline;

  static GatewayOptions reference_options(bool strand) {
    GatewayOptions o;
    o.program = QV_HEALTH_REFERENCE_SERVER;
    if (strand) o.args = {"--strand"};
    return o;
  }
  static GatewayOptions gateway_options() {
    GatewayOptions o;
    if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) o.program = other;
    return o;
  }

  Servers()
      : reference(GatewayProcess::start(reference_options(false))),
        strand_reference(GatewayProcess::start(reference_options(true))),
        gateway(gateway_options()) {
    if (auto o = baseline_options()) baseline.emplace(std::move(*o));
    pin(reference.pid(), cores.servers);
    pin(strand_reference.pid(), cores.servers);
    pin(gateway.process.pid(), cores.servers);
    if (baseline) pin(baseline->process.pid(), cores.servers);
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

// What a line measures against the bare reference's /health: one server, or each of the two
// gateways (this build and the baseline) with the credential `bearer` picks from it.
struct Target {
  std::string path;
  std::string (*bearer)(const Gateway&) = nullptr;  // none: no credential
  const GatewayProcess* server = nullptr;           // set: this server instead of the gateways
};

std::string no_bearer(const Gateway&) {
  return "";
}
std::string static_bearer(const Gateway& g) {
  return g.token;
}
std::string session_bearer(const Gateway& g) {
  return g.session;
}

// The medians of one measured server's slices, as multiples of the reference's in the same slices.
struct Figures {
  std::vector<double> x_rate, x_cpu, x_p99, rate, p99, cpu;
  void add(const Slice& ref, const Slice& m) {
    rate.push_back(m.per_second);
    p99.push_back(m.p99_ms);
    cpu.push_back(m.cpu_us);
    if (ref.per_second > 0) x_rate.push_back(m.per_second / ref.per_second);
    if (ref.cpu_us > 0) x_cpu.push_back(m.cpu_us / ref.cpu_us);
    if (ref.p99_ms > 0) x_p99.push_back(m.p99_ms / ref.p99_ms);
  }
  void report(benchmark::State& state, const char* name, const std::string& prefix) const {
    std::printf("%s median: %.2fx the reference's throughput, %.2fx its CPU per request, %.2fx its p99\n",
                name, median(x_rate), median(x_cpu), median(x_p99));
    state.counters[prefix + "per_s"] = median(rate);
    state.counters[prefix + "p99_ms"] = median(p99);
    state.counters[prefix + "cpu_us"] = median(cpu);
    state.counters[prefix + "x_per_s"] = median(x_rate);
    state.counters[prefix + "x_cpu"] = median(x_cpu);
    state.counters[prefix + "x_p99"] = median(x_p99);
  }
};

void paired(benchmark::State& state, const std::string& label, const Target& target) {
  auto& s = servers();
  const int slices = env_number("QV_BENCH_SLICES", 8);
  const int seconds = env_number("QV_BENCH_SLICE_SECS", 3);
  const bool with_baseline = !target.server && s.baseline;
  Figures now, base;
  long long failures = 0;
  std::printf("\n%s, servers on cores [%s], load on [%s]\n", label.c_str(), s.cores.servers.c_str(),
              s.cores.load.c_str());
  std::printf("%5s %14s %8s %7s %14s %8s %7s", "slice", "reference/s", "p99 ms", "cpu us", "measured/s",
              "p99 ms", "cpu us");
  if (with_baseline) std::printf(" %14s %8s %7s", "baseline/s", "p99 ms", "cpu us");
  std::printf("\n");
  const auto measure = [&](const GatewayProcess& server, const std::string& bearer) {
    return slice(server.pid(), server.port(), target.path, bearer, s.cores, seconds);
  };
  for (auto _ : state) {
    for (int i = 0; i < slices; ++i) {
      Slice ref, gw, old;
      std::vector<std::function<void()>> runs;
      runs.emplace_back(
          [&] { ref = slice(s.reference.pid(), s.reference.port(), "/health", "", s.cores, seconds); });
      if (target.server) {
        runs.emplace_back([&] { gw = measure(*target.server, ""); });
      } else {
        runs.emplace_back([&] { gw = measure(s.gateway.process, target.bearer(s.gateway)); });
        if (with_baseline)
          runs.emplace_back([&] { old = measure(s.baseline->process, target.bearer(*s.baseline)); });
      }
      // Each slice starts with another server, so none is always measured first or last.
      std::rotate(runs.begin(), runs.begin() + i % runs.size(), runs.end());
      if ((i / runs.size()) % 2) std::reverse(runs.begin(), runs.end());
      for (auto& run : runs) run();
      std::printf("%5d %14.0f %8.2f %7.1f %14.0f %8.2f %7.1f", i, ref.per_second, ref.p99_ms, ref.cpu_us,
                  gw.per_second, gw.p99_ms, gw.cpu_us);
      if (with_baseline) std::printf(" %14.0f %8.2f %7.1f", old.per_second, old.p99_ms, old.cpu_us);
      std::printf("\n");
      failures += ref.failures + gw.failures + old.failures;
      now.add(ref, gw);
      if (with_baseline) base.add(ref, old);
    }
  }
  now.report(state, "measured", "");
  if (with_baseline) base.report(state, "baseline", "base_");
  std::fflush(stdout);
  state.counters["failed"] = static_cast<double>(failures);
}

void BM_Frame_Health(benchmark::State& state) {
  paired(state, "gateway /health", {"/health", no_bearer});
}
BENCHMARK(BM_Frame_Health)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Frame_Departments(benchmark::State& state) {
  paired(state, "gateway /api/departments, gateway token", {"/api/departments", static_bearer});
}
BENCHMARK(BM_Frame_Departments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Frame_Session(benchmark::State& state) {
  paired(state, "gateway /api/departments, session token", {"/api/departments", session_bearer});
}
BENCHMARK(BM_Frame_Session)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both gateways are used, left alone together, then measured one after the other with the session
// token; the reference is not involved: what is measured is a pause, not a rate.
void BM_Frame_SessionAfterIdle(benchmark::State& state) {
  auto& s = servers();
  const int idle = env_number("QV_BENCH_IDLE_SECS", 65);
  std::vector<const Gateway*> gateways{&s.gateway};
  if (s.baseline) gateways.push_back(&*s.baseline);
  const auto measure = [&](const Gateway& g, int seconds) {
    return slice(g.process.pid(), g.process.port(), "/api/departments", g.session, s.cores, seconds);
  };
  for (auto _ : state) {
    for (const Gateway* g : gateways) measure(*g, 1);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    std::printf("\nsession token after %d s idle, servers on cores [%s], load on [%s]\n", idle,
                s.cores.servers.c_str(), s.cores.load.c_str());
    for (size_t i = 0; i < gateways.size(); ++i) {
      const Slice first = measure(*gateways[i], 2);
      const std::string prefix = i == 0 ? "" : "base_";
      std::printf("%-9s %10.0f/s  p99 %7.2f ms  slowest %7.2f ms\n", i == 0 ? "measured" : "baseline",
                  first.per_second, first.p99_ms, first.max_ms);
      state.counters[prefix + "per_s"] = first.per_second;
      state.counters[prefix + "p99_ms"] = first.p99_ms;
      state.counters[prefix + "max_ms"] = first.max_ms;
      state.counters["failed"] += static_cast<double>(first.failures);
    }
  }
  std::fflush(stdout);
}
BENCHMARK(BM_Frame_SessionAfterIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Frame_Strand(benchmark::State& state) {
  paired(state, "reference with a strand per connection, /health",
         {"/health", nullptr, &servers().strand_reference});
}
BENCHMARK(BM_Frame_Strand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
