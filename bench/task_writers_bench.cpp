// Task creates at a year of data, on the real binary: the home of bench/scale_home.hpp (100,000
// tasks, 20,000 captures, 5,000 missions, 100,000 feed events), its tables in the SQLite file or in a
// PostgreSQL server's schema (a server the run starts with PostgreSQL's default, durable settings),
// left alone until the first pass after start is over; then
//   16 keep-alive clients creating tasks (POST /api/tasks, each answer a committed task and its feed
//   event) for QV_WRITERS_SECS (10), and
//   the same 16 beside two more clients reading in a loop, one `GET /api/compat/tasks` (the whole list,
//   streamed) and one `GET /api/activity`: the creates' figures are those of the 16 creators.
// Each line is one gateway on a fresh home; its counters: creates a second, p50 / p99 alone and
// beside the readers, the readers' answers, the load average before and after, and the label names
// the processor cores the run was pinned to (run it under `taskset`: the gateway inherits them).
//
//   QV_BENCH_WORLD_BINARY     the gateway binary to measure (default: this build's)
//   QV_BENCH_BEFORE_BINARY    another build (an older one) measured on the same homes in the same run,
//                             line by line before this one (`build:0` lines); unset: left out
//   QV_SCALE_TASKS, …         the home's sizes (bench/scale_home.hpp)
//   QV_WRITERS_SECS           each window of creates (10)
//   QV_WRITERS_READERS        which readers run beside the creates: "both" (default), "list" or
//                             "activity", to tell their shares of the creates' wait apart; or
//                             "captures": 16 more clients filing captures (POST /api/captures) beside
//                             the creators, and the `beside` figures are those of all 32 writers
//                             together (`captures` counts the captures filed)
//   QV_WRITERS_SETTLE_SECS    the wait for the first pass after start (20); the home is started and
//                             stopped once by the measured build before, so that it is as that build
//                             keeps it
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/load_figures.hpp"
#include "bench/scale_home.hpp"
#include "common/ids.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using namespace qv::gateway::scale_home;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;

constexpr int kCreators = 16;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// The cores this process may run on, as `taskset -c` writes them ("8-14").
std::string pinned_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += last == c ? std::to_string(c) : fmt::format("{}-{}", c, last);
    c = last;
  }
  return out;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The year's home in the SQLite file, built once per run and copied for each gateway.
const fs::path& sqlite_pristine() {
  static const qv::test::TempDir dir;
  static const bool built = [] {
    build_home(dir.path() / "home", Sizes{});
    return true;
  }();
  (void)built;
  static const fs::path home = dir.path() / "home";
  return home;
}

struct Home {
  qv::test::TempDir dir;
  fs::path path = dir.path() / "home";
  std::vector<std::pair<std::string, std::string>> env;
};

// A fresh home for one gateway: a copy of the SQLite one, or one built into a new schema of the
// server (a schema cannot be copied cheaply). None, with `why`, when there is no server.
std::unique_ptr<Home> fresh_home(bool on_server, std::string* why) {
  auto home = std::make_unique<Home>();
  if (!on_server) {
    fs::copy(sqlite_pristine(), home->path, fs::copy_options::recursive);
    return home;
  }
  auto* server = qv::test::PostgresServer::durable(why);
  if (!server) return nullptr;
  const std::string url = server->fresh_schema_url();
  build_home(home->path, Sizes{}, url);
  home->env = {{"SURREAL_URL", url}};
  return home;
}

struct Figures {
  qv::bench::LoadFigures alone, beside;
  size_t list_reads = 0, activity_reads = 0, captures = 0;
  double load_before = 0, load_after = 0;
};

Figures measure(const fs::path& program, bool on_server, std::string* why) {
  Figures f;
  auto home = fresh_home(on_server, why);
  if (!home) return f;
  GatewayOptions o;
  o.program = program;
  o.home = home->path;
  o.env = home->env;
  const auto settle = std::chrono::seconds(setting("QV_WRITERS_SETTLE_SECS", 20));
  {
    // The home as the measured build keeps it: a start moves what an earlier version saved into its
    // tables and writes the notes of the captures and runs once.
    GatewayProcess first = GatewayProcess::start(o);
    // The built home has no mirror: its notes are written once, in the background, as a home a
    // year of use left has them; the measured start must not be the one writing them.
    first.wait_for_output("wrote again what the mirror lacked", 1, std::chrono::minutes(15));
    std::this_thread::sleep_for(settle);
    first.stop(SIGTERM, std::chrono::minutes(2));
  }
  GatewayProcess gateway = GatewayProcess::start(std::move(o));
  const std::string token = qv::test::read_text_file(home->path / ".quorvessan-world" / "gateway_auth_token");
  const HeaderList auth{{"Authorization", "Bearer " + token}};
  const HeaderList json_auth{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  std::this_thread::sleep_for(settle);
  const auto window = std::chrono::seconds(setting("QV_WRITERS_SECS", 10));

  auto create = [&](GatewayClient& c, int thread, size_t n, const char* round) {
    const std::string body =
        fmt::format(R"({{"title":"Written task {}-{}-{}","priority":"medium"}})", round, thread, n);
    return c.request("POST", "/api/tasks", body, json_auth).status == 200;
  };
  f.load_before = load_average();
  f.alone = qv::bench::load(gateway.port(), kCreators, window,
                            [&](GatewayClient& c, int t, size_t n) { return create(c, t, n, "a"); });
  std::atomic<size_t> lists{0}, activities{0};
  const std::string readers = env_or("QV_WRITERS_READERS", "both");
  const bool list_only = readers == "list", activity_only = readers == "activity";
  if (readers == "captures") {
    std::atomic<size_t> filed{0};
    f.beside = qv::bench::load(gateway.port(), 2 * kCreators, window, [&](GatewayClient& c, int t, size_t n) {
      if (t < kCreators) return create(c, t, n, "b");
      const std::string body = fmt::format(R"({{"raw_text":"Filed capture {}-{}"}})", t, n);
      filed.fetch_add(1);
      return c.request("POST", "/api/captures", body, json_auth).status == 200;
    });
    f.load_after = load_average();
    f.captures = filed.load();
    gateway.stop(SIGTERM, std::chrono::minutes(2));
    return f;
  }
  f.beside = qv::bench::load(
      gateway.port(), kCreators + (list_only || activity_only ? 1 : 2), window,
      [&](GatewayClient& c, int t, size_t n) {
        if (t < kCreators) return create(c, t, n, "b");
        const bool list = list_only || (!activity_only && t == kCreators);
        const bool ok =
            c.request("GET", list ? "/api/compat/tasks" : "/api/activity", "", auth).status == 200;
        (list ? lists : activities).fetch_add(1);
        return ok;
      },
      kCreators);
  f.load_after = load_average();
  f.list_reads = lists.load();
  f.activity_reads = activities.load();
  gateway.stop(SIGTERM, std::chrono::minutes(2));
  return f;
}

void BM_YearCreates(benchmark::State& state) {
  const bool on_server = state.range(0) == 1;
  const bool before = state.range(1) == 0;
  fs::path program = env_or("QV_BENCH_WORLD_BINARY", "");
  if (before) {
    program = env_or("QV_BENCH_BEFORE_BINARY", "");
    if (program.empty()) {
      state.SkipWithError("QV_BENCH_BEFORE_BINARY is not set");
      return;
    }
  }
  // The SQLite figures of each build, for the server's line of the same build to be compared with.
  static std::map<bool, Figures> on_sqlite;
  Figures f;
  for (auto _ : state) {
    std::string why;
    try {
      f = measure(program, on_server, &why);
    } catch (const std::exception& e) {
      // Caught here, so that the gateways of the line are stopped on the way out instead of left running.
      state.SkipWithError(e.what());
      return;
    }
    if (!why.empty()) {
      state.SkipWithError(("PostgreSQL not available: " + why).c_str());
      return;
    }
  }
  state.SetLabel(fmt::format("{} {} cores {}", on_server ? "postgresql" : "sqlite", before ? "before" : "now",
                             pinned_cores()));
  state.counters["per_s"] = f.alone.per_second;
  state.counters["p50_ms"] = f.alone.p50_ms;
  state.counters["p99_ms"] = f.alone.p99_ms;
  state.counters["beside_per_s"] = f.beside.per_second;
  state.counters["beside_p50_ms"] = f.beside.p50_ms;
  state.counters["beside_p99_ms"] = f.beside.p99_ms;
  state.counters["lists"] = static_cast<double>(f.list_reads);
  state.counters["activities"] = static_cast<double>(f.activity_reads);
  state.counters["captures"] = static_cast<double>(f.captures);
  state.counters["failed"] = static_cast<double>(f.alone.failures + f.beside.failures);
  state.counters["load_before"] = f.load_before;
  state.counters["load_after"] = f.load_after;
  if (!on_server) {
    on_sqlite[before] = f;
  } else if (auto s = on_sqlite.find(before); s != on_sqlite.end() && s->second.alone.per_second > 0) {
    state.counters["per_s_vs_sqlite"] = f.alone.per_second / s->second.alone.per_second;
    state.counters["beside_per_s_vs_sqlite"] = f.beside.per_second / s->second.beside.per_second;
  }
}
// {engine (0 SQLite, 1 PostgreSQL), build (0 before, 1 now)}: each engine's two builds back to back.
BENCHMARK(BM_YearCreates)
    ->ArgNames({"engine", "build"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv::gateway
