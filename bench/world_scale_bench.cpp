// The real quorvessan-world binary on a home of the size a user's data reaches: 100,000 tasks,
// 20,000 captures, 5,000 missions and 100,000 feed events, in a real SQLite file and snapshot.
//
//   StartToHealth   launch until /health answers, and SIGTERM until the process has ended, on a
//                   fresh copy of the home each time (median of QV_SCALE_LAUNCHES launches)
//   StartWithoutMark  the same with the mirror (and its mark) taken away: its repair under way
//   LoadThenIdle    one gateway: sixteen clients creating tasks (POST /api/tasks) from the moment
//                   /health answers, so the start-up pass runs under them; then sixteen clients
//                   listing (GET /api/tasks?limit=50); then one persistence period, for the pass
//                   that writes what the load changed (QV_SCALE_SETTLE_SECS, 65); then an idle
//                   window measuring processor time (from /proc/<pid>/stat), resident memory at its
//                   start and end, and the bytes written to disk; then SIGTERM until exit
//   ListPages       one gateway, left alone until its first pass after start is over
//                   (QV_SCALE_LIST_SETTLE_SECS, 20); then one client asking each paged list in turn
//                   (tasks unfiltered, filtered, deep offsets; captures; missions) QV_SCALE_LIST_REQUESTS
//                   times (200), then sixteen clients on GET /api/tasks?limit=50 for QV_SCALE_READ_SECS,
//                   then sixteen clients each creating a task and listing in turn for as long
//   CreateWrites    one gateway, left alone until its first pass after start is over (as ListPages);
//                   then sixteen clients creating QV_SCALE_CREATES tasks (2,000) between them, first
//                   without an entity (notes in the workspace's inbox and audit folders), then as
//                   many again on one of the home's entities (notes in its folder); per create, the
//                   bytes the process caused to be written to storage (write_bytes of /proc/<pid>/io:
//                   the database, its journal, temporary files and the mirror notes) and the bytes
//                   it handed to write calls (wchar; see CreateCost for why the two differ)
//   TrickleWrites   one gateway past its first pass; one client files a capture and then a task
//                   every QV_SCALE_TRICKLE_EVERY_SECS (10) for QV_SCALE_TRICKLE_SECS (130, so that two
//                   persistence passes fall inside); the bytes written per minute (write_bytes and wchar)
//   RestartWrites   one start of the home as the measured build left it: the bytes written from launch
//                   until its first pass is over (QV_SCALE_LIST_SETTLE_SECS, 20)
//   CaptureWriters  one gateway past its first pass; sixteen clients filing captures for
//                   QV_SCALE_CAPTURE_SECS (60): latencies, resident memory at the end, bytes written
//   DayOfUse        one gateway past its first pass; then what a person and a small team do in the
//                   dashboard, an hour's use compressed: QV_SCALE_DAY_RATE requests a second (40) for
//                   QV_SCALE_DAY_SECS (60), paced (each request sent at its time, whatever the ones
//                   before it took) from four clients each on its own kept connection: the first page
//                   of the task list, the capture inbox, the missions, the operator feed, a task
//                   opened (half of them created earlier in the run, half from pages all over the
//                   home's list) and edited under its ETag, tasks created, captures filed; per kind
//                   p50 / p99 / max and failures, the rate achieved and the gateway's processor time
//   KillUnderLoad   QV_SCALE_KILLS trials (20): sixteen clients creating tasks, SIGKILL at a random
//                   moment, a restart on the same home, and every task whose creation was answered
//                   looked up; counts what was acknowledged and what is missing (must be 0)
//
// The home is built once per run through the gateway's own stores (in one set-up transaction) and
// snapshot writer, started once by the measured build and stopped after its first pass (so that it is
// as that build keeps it, with the notes of its captures and runs), then copied for every launch.
// Everything is sized and timed by the environment:
//   QV_SCALE_TASKS, QV_SCALE_CAPTURES, QV_SCALE_MISSIONS, QV_SCALE_FEED   the home (defaults above)
//   QV_SCALE_HOME         keep the built home in this folder and reuse it on later runs
//   QV_SCALE_SETTLED      1: the home QV_SCALE_HOME names, when it exists, is settled already and is
//                         not started on (a home kept read-only, such as a larger one built once)
//   QV_SCALE_IN_PLACE     1: launches run on the home itself instead of a copy, and change it (for a
//                         home that is itself a copy: a copy of ten years takes minutes to make and remove)
//   QV_SCALE_LAUNCHES     launches for StartToHealth (3); 0 builds and settles the home only
//   QV_SCALE_WRITE_SECS, QV_SCALE_READ_SECS, QV_SCALE_IDLE_SECS   the windows (10, 5, 60); the
//                         README's figures use an idle window of 300
//   QV_BENCH_WORLD_BINARY another gateway binary to measure (an older build, to compare against)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include "bench/load_figures.hpp"
#include "bench/scale_home.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/startup/store_schemas.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/loopback_port.hpp"
#include "memory/database.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using qv::bench::cpu_seconds;
using namespace qv::gateway::scale_home;

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr auto kLongWait = std::chrono::minutes(15);  // an old build may take minutes to start or stop

// Starts the measured gateway on the home once and stops it, so that the home is as that build
// keeps it: a build whose durable copies differ from the ones written above (an older one, or a
// newer one that moves data between them) pays that once here, not on every measured launch.
void settle_home(const fs::path& home);

// The built home, made once per run and removed at its end, or kept in QV_SCALE_HOME across runs;
// settled by the measured build on every run (unless QV_SCALE_SETTLED says it is settled already).
struct PristineHome {
  fs::path dir;
  bool owned = false;
  PristineHome() {
    if (const char* kept = std::getenv("QV_SCALE_HOME"); kept && *kept) {
      dir = kept;
    } else {
      dir = fs::temp_directory_path() / fmt::format("qv-world-scale-{}", ::getpid());
      owned = true;
    }
    // A home named as settled already (a larger one, built and settled once, kept read-only) is
    // used as it is: never launched on, so never written; every launch runs on a copy.
    if (!owned && setting("QV_SCALE_SETTLED", 0) == 1 && fs::exists(dir)) {
      if (!fs::exists(dir / ".quorvessan-world" / "control_state.json"))
        throw std::runtime_error(dir.string() + " holds no home (QV_SCALE_SETTLED leaves it as it is)");
      return;
    }
    if (!fs::exists(dir / ".quorvessan-world" / "control_state.json")) {
      fs::remove_all(dir);
      build_home(dir, Sizes{});
    }
    settle_home(dir);
  }
  ~PristineHome() {
    std::error_code ignored;
    if (owned) fs::remove_all(dir, ignored);
  }
};

const fs::path& pristine_home() {
  static const PristineHome home;
  return home.dir;
}

// A fresh copy of the built home for one launch, removed with the object; with QV_SCALE_IN_PLACE the
// home itself, kept.
struct HomeCopy {
  const bool in_place = setting("QV_SCALE_IN_PLACE", 0) == 1;
  fs::path path = in_place ? pristine_home()
                           : fs::temp_directory_path() / fmt::format("qv-world-scale-run-{}", new_uuid());
  // The copy is on the disk before the gateway starts: its first flush would otherwise wait for the
  // copy's hundreds of megabytes to be written back, and the start would measure the copy.
  HomeCopy() {
    if (in_place) return;
    fs::copy(pristine_home(), path, fs::copy_options::recursive);
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
  }
  ~HomeCopy() {
    std::error_code ignored;
    if (!in_place) fs::remove_all(path, ignored);
  }
};

// ---- the gateway ----

struct Launched {
  std::unique_ptr<GatewayProcess> gateway;
  uint16_t port = 0;
  double start_ms = 0;
};

// Launches on a fresh port and waits for the first /health answer: a refused connection is tried
// again at once; a connection that is taken but not answered waits for the client's own limit.
Launched launch(const fs::path& home) {
  test::LoopbackPort reserved(false);
  GatewayOptions o;
  if (const char* other = std::getenv("QV_BENCH_WORLD_BINARY"); other && *other) o.program = other;
  o.ephemeral_port = false;
  o.args = {"--port", reserved.text()};
  o.home = home;
  Launched out;
  out.port = reserved.port();
  const auto launched = Clock::now();
  out.gateway = std::make_unique<GatewayProcess>(o);
  while (Clock::now() - launched < kLongWait) {
    try {
      if (GatewayClient(out.port).get("/health").status == 200) {
        out.start_ms = ms_since(launched);
        return out;
      }
    } catch (const std::exception&) {
      if (!out.gateway->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  throw std::runtime_error("the gateway never answered /health\n" + out.gateway->output());
}

double stop_ms(GatewayProcess& gw) {
  const auto sent = Clock::now();
  const int status = gw.stop(SIGTERM, std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait));
  const double ms = ms_since(sent);
  if (status != 0) fmt::print(stderr, "the gateway ended with {} after SIGTERM\n", status);
  return ms;
}

void settle_home(const fs::path& home) {
  const auto started = Clock::now();
  Launched l = launch(home);
  // Its first pass writes the notes of the captures and runs, and the mirror's repair (in the
  // background) those of the tasks and feed events: a home a year of use left has them.
  l.gateway->wait_for_output("wrote again what the mirror lacked", 1, kLongWait);
  std::this_thread::sleep_for(std::chrono::seconds(setting("QV_SCALE_LIST_SETTLE_SECS", 20)));
  stop_ms(*l.gateway);
  fmt::print(stderr, "settled the home in {:.1f} s\n", ms_since(started) / 1000);
}

// One counter of /proc/<pid>/io ("write_bytes", "wchar"), in megabytes.
double io_mb(pid_t pid, std::string_view counter) {
  std::istringstream io(qv::test::read_text_file(fmt::format("/proc/{}/io", pid)));
  const std::string key = fmt::format("{}:", counter);
  std::string line;
  while (std::getline(io, line)) {
    if (line.starts_with(key)) return static_cast<double>(std::stoull(line.substr(key.size()))) / 1e6;
  }
  return 0;
}

// Bytes the process has caused to be written to storage.
double written_mb(pid_t pid) {
  return io_mb(pid, "write_bytes");
}

struct Latencies {
  double p50 = 0, p99 = 0, max = 0, per_second = 0;
  size_t failures = 0;
};

// Percentiles of `taken` (milliseconds per request), and requests per second since `start`.
Latencies summarise(std::vector<double> taken, Clock::time_point start, size_t failures) {
  std::sort(taken.begin(), taken.end());
  Latencies out;
  if (taken.empty()) return out;
  out.p50 = taken[taken.size() / 2];
  out.p99 = taken[std::min(taken.size() - 1, taken.size() * 99 / 100)];
  out.max = taken.back();
  out.per_second =
      static_cast<double>(taken.size()) / std::chrono::duration<double>(Clock::now() - start).count();
  out.failures = failures;
  return out;
}

// Sixteen clients sending `request(client, thread, n)` for the window, each request counted under
// its kind, `kind_of(n)` (below `Kinds`): the latencies of each kind.
template <size_t Kinds, class Request, class KindOf>
std::array<Latencies, Kinds> load_kinds(uint16_t port, std::chrono::seconds window, Request request,
                                        KindOf kind_of) {
  std::vector<std::array<std::vector<double>, Kinds>> taken(kClients);
  std::array<std::atomic<size_t>, Kinds> failures{};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      GatewayClient client(port);
      auto& mine = taken[static_cast<size_t>(t)];
      for (size_t n = 0; Clock::now() - start < window; ++n) {
        const size_t kind = kind_of(n);
        const auto sent = Clock::now();
        bool ok = false;
        try {
          ok = request(client, t, n);
        } catch (const std::exception&) {
        }
        mine[kind].push_back(ms_since(sent));
        if (!ok) failures[kind].fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::array<Latencies, Kinds> out;
  for (size_t k = 0; k < Kinds; ++k) {
    std::vector<double> all;
    for (const auto& l : taken) all.insert(all.end(), l[k].begin(), l[k].end());
    out[k] = summarise(std::move(all), start, failures[k].load());
  }
  return out;
}

template <class Request>
Latencies load(uint16_t port, std::chrono::seconds window, Request request) {
  return load_kinds<1>(port, window, std::move(request), [](size_t) { return size_t{0}; })[0];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StartToHealth(benchmark::State& state) {
  pristine_home();
  std::vector<double> starts, stops;
  for (auto _ : state) {
    for (size_t i = 0; i < setting("QV_SCALE_LAUNCHES", 3); ++i) {
      HomeCopy home;
      Launched l = launch(home.path);
      starts.push_back(l.start_ms);
      stops.push_back(stop_ms(*l.gateway));
    }
  }
  if (starts.empty()) return;  // no launch asked for: the home alone
  state.counters["start_ms"] = median(starts);
  state.counters["start_max_ms"] = *std::max_element(starts.begin(), starts.end());
  state.counters["stop_ms"] = median(stops);
}
BENCHMARK(BM_StartToHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A home whose mirror has no mark (moved away, emptied, a database restored without it): the launch
// until /health, and SIGTERM until exit, with the mirror's repair of every record's note under way.
void BM_StartWithoutMark(benchmark::State& state) {
  pristine_home();
  std::vector<double> starts, stops;
  for (auto _ : state) {
    for (size_t i = 0; i < setting("QV_SCALE_LAUNCHES", 3); ++i) {
      HomeCopy home;
      fs::remove_all(home.path / ".quorvessan-world" / "vault");
      Launched l = launch(home.path);
      starts.push_back(l.start_ms);
      stops.push_back(stop_ms(*l.gateway));
    }
  }
  if (starts.empty()) return;  // no launch asked for: the home alone
  state.counters["start_ms"] = median(starts);
  state.counters["start_max_ms"] = *std::max_element(starts.begin(), starts.end());
  state.counters["stop_ms"] = median(stops);
  state.counters["stop_max_ms"] = *std::max_element(stops.begin(), stops.end());
}
BENCHMARK(BM_StartWithoutMark)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadThenIdle(benchmark::State& state) {
  pristine_home();
  const std::chrono::seconds write_window(setting("QV_SCALE_WRITE_SECS", 10));
  const std::chrono::seconds read_window(setting("QV_SCALE_READ_SECS", 5));
  const std::chrono::seconds idle_window(setting("QV_SCALE_IDLE_SECS", 60));
  for (auto _ : state) {
    HomeCopy home;
    Launched l = launch(home.path);
    GatewayProcess& gw = *l.gateway;
    const std::string token =
        qv::test::read_text_file(home.path / ".quorvessan-world" / "gateway_auth_token");
    const HeaderList auth{{"Authorization", "Bearer " + token}};
    const HeaderList json_auth{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};

    const Latencies writes = load(l.port, write_window, [&](GatewayClient& c, int thread, size_t n) {
      const std::string body = fmt::format(R"({{"title":"Load task {}-{}","priority":"medium"}})", thread, n);
      return c.request("POST", "/api/tasks", body, json_auth).status == 200;
    });
    const Latencies reads = load(l.port, read_window, [&](GatewayClient& c, int, size_t) {
      return c.get("/api/tasks?limit=50", auth).status == 200;
    });

    // The first pass after the load writes the snapshot the load changed; idle begins after it.
    const double settle_cpu_start = cpu_seconds(gw.pid());
    std::this_thread::sleep_for(std::chrono::seconds(setting("QV_SCALE_SETTLE_SECS", 65)));
    const double settle_cpu = cpu_seconds(gw.pid()) - settle_cpu_start;

    const double rss_start = static_cast<double>(gw.resident_kib()) / 1024;
    const double cpu_start = cpu_seconds(gw.pid());
    const double disk_start = written_mb(gw.pid());
    std::this_thread::sleep_for(idle_window);
    const double idle_cpu = (cpu_seconds(gw.pid()) - cpu_start) / static_cast<double>(idle_window.count());
    const double disk_per_min =
        (written_mb(gw.pid()) - disk_start) * 60 / static_cast<double>(idle_window.count());
    const double rss_end = static_cast<double>(gw.resident_kib()) / 1024;

    state.counters["start_ms"] = l.start_ms;
    state.counters["write_p50_ms"] = writes.p50;
    state.counters["write_p99_ms"] = writes.p99;
    state.counters["write_max_ms"] = writes.max;
    state.counters["write_per_s"] = writes.per_second;
    state.counters["write_failed"] = static_cast<double>(writes.failures);
    state.counters["list_p50_ms"] = reads.p50;
    state.counters["list_p99_ms"] = reads.p99;
    state.counters["list_failed"] = static_cast<double>(reads.failures);
    state.counters["settle_cpu_s"] = settle_cpu;
    state.counters["idle_cpu_pct"] = idle_cpu * 100;
    state.counters["idle_disk_mb_per_min"] = disk_per_min;
    state.counters["rss_idle_start_mb"] = rss_start;
    state.counters["rss_idle_end_mb"] = rss_end;
    state.counters["stop_ms"] = stop_ms(gw);
  }
}
BENCHMARK(BM_LoadThenIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The latency of one paged list as one client sees it, request after request on one connection.
Latencies one_client(uint16_t port, const HeaderList& auth, const std::string& target, size_t requests) {
  GatewayClient client(port);
  std::vector<double> taken;
  size_t failures = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < requests; ++i) {
    const auto sent = Clock::now();
    if (client.get(target, auth).status != 200) ++failures;
    taken.push_back(ms_since(sent));
  }
  return summarise(std::move(taken), start, failures);
}

void BM_ListPages(benchmark::State& state) {
  pristine_home();
  const size_t requests = setting("QV_SCALE_LIST_REQUESTS", 200);
  const std::chrono::seconds read_window(setting("QV_SCALE_READ_SECS", 5));
  for (auto _ : state) {
    HomeCopy home;
    Launched l = launch(home.path);
    const std::string token =
        qv::test::read_text_file(home.path / ".quorvessan-world" / "gateway_auth_token");
    const HeaderList auth{{"Authorization", "Bearer " + token}};
    std::this_thread::sleep_for(std::chrono::seconds(setting("QV_SCALE_LIST_SETTLE_SECS", 20)));
    // An entity and a mission the home's tasks carry, for the filtered lists.
    const Json newest =
        Json::parse(GatewayClient(l.port).get("/api/tasks?limit=1&offset=99999999", auth).body);
    const Json last = Json::parse(
        GatewayClient(l.port)
            .get(fmt::format("/api/tasks?limit=1&offset={}", newest.at("total").get<uint64_t>() - 1), auth)
            .body);
    const std::string entity = last.at("items").at(0).value("entity_id", "");
    const std::string mission = last.at("items").at(0).value("mission_id", "");
    const std::vector<std::pair<std::string, std::string>> lists = {
        {"tasks", "/api/tasks?limit=50"},
        {"tasks_200", "/api/tasks?limit=200"},
        {"tasks_deep", "/api/tasks?limit=50&offset=99950"},
        {"tasks_backlog", "/api/tasks?status=backlog&limit=50"},
        {"tasks_failed_deep", "/api/tasks?status=failed&limit=50&offset=1000"},
        {"tasks_entity", "/api/tasks?entity_id=" + entity + "&limit=50&offset=2000"},
        {"tasks_mission", "/api/tasks?mission_id=" + mission},
        {"captures", "/api/captures?limit=50"},
        {"missions", "/api/missions?limit=50"},
    };
    for (const auto& [name, target] : lists) {
      const Latencies one = one_client(l.port, auth, target, requests);
      state.counters[name + "_p50_ms"] = one.p50;
      state.counters[name + "_p99_ms"] = one.p99;
      if (one.failures) state.SkipWithError(("failed answers from " + target).c_str());
    }
    const Latencies many = load(l.port, read_window, [&](GatewayClient& c, int, size_t) {
      return c.get("/api/tasks?limit=50", auth).status == 200;
    });
    state.counters["tasks_16_p50_ms"] = many.p50;
    state.counters["tasks_16_p99_ms"] = many.p99;
    state.counters["tasks_16_max_ms"] = many.max;
    state.counters["tasks_16_per_s"] = many.per_second;
    state.counters["tasks_16_failed"] = static_cast<double>(many.failures);

    // Sixteen clients each creating a task and listing the first page in turn: every listing
    // follows writes, so the index follows them too.
    const HeaderList json_auth{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    const auto [creates, listings] = load_kinds<2>(
        l.port, read_window,
        [&](GatewayClient& c, int thread, size_t n) {
          if (n % 2 == 0) {
            const std::string body =
                fmt::format(R"({{"title":"Mixed task {}-{}","priority":"medium"}})", thread, n);
            return c.request("POST", "/api/tasks", body, json_auth).status == 200;
          }
          return c.get("/api/tasks?limit=50", auth).status == 200;
        },
        [](size_t n) { return n % 2; });
    state.counters["mixed_create_p50_ms"] = creates.p50;
    state.counters["mixed_create_p99_ms"] = creates.p99;
    state.counters["mixed_create_max_ms"] = creates.max;
    state.counters["mixed_list_p50_ms"] = listings.p50;
    state.counters["mixed_list_p99_ms"] = listings.p99;
    state.counters["mixed_list_max_ms"] = listings.max;
    state.counters["mixed_per_s"] = creates.per_second + listings.per_second;
    state.counters["mixed_failed"] = static_cast<double>(creates.failures + listings.failures);
    stop_ms(*l.gateway);
  }
}
BENCHMARK(BM_ListPages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a run of creates cost: per create, the bytes the process caused to be written to storage
// (write_bytes) and the bytes it handed to write calls, to files and sockets (wchar); the creates'
// latencies. The kernel charges write_bytes a whole page-cache folio when a write dirties one, and the
// database file's folios are large when it was read ahead (at start-up) or copied: a 4 KB page that a
// checkpoint writes then counts as the folio holding it, tens of kilobytes, where the disk is given
// only the blocks that changed. wchar shows what was written, give or take the blocks around it.
struct CreateCost {
  double write_bytes = 0, wchar = 0;
  Latencies latencies;
};

// Sixteen clients creating `total` tasks between them, each create's body from `body(client, n)`.
template <class Body>
CreateCost cost_per_create(GatewayProcess& gw, uint16_t port, const HeaderList& json_auth, size_t total,
                           Body body) {
  const size_t each = std::max<size_t>(total / kClients, 1);
  std::vector<std::vector<double>> taken(kClients);
  std::atomic<size_t> failures{0};
  const double before = written_mb(gw.pid());
  const double handed_before = io_mb(gw.pid(), "wchar");
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      GatewayClient client(port);
      for (size_t n = 0; n < each; ++n) {
        const auto sent = Clock::now();
        bool ok = false;
        try {
          ok = client.request("POST", "/api/tasks", body(t, n), json_auth).status == 200;
        } catch (const std::exception&) {
        }
        taken[static_cast<size_t>(t)].push_back(ms_since(sent));
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double bytes = (written_mb(gw.pid()) - before) * 1e6;
  const double handed = (io_mb(gw.pid(), "wchar") - handed_before) * 1e6;
  std::vector<double> all;
  for (const auto& l : taken) all.insert(all.end(), l.begin(), l.end());
  const double creates = static_cast<double>(all.size());
  return {bytes / creates, handed / creates, summarise(std::move(all), start, failures.load())};
}

void BM_CreateWrites(benchmark::State& state) {
  pristine_home();
  const size_t creates = setting("QV_SCALE_CREATES", 2000);
  for (auto _ : state) {
    HomeCopy home;
    Launched l = launch(home.path);
    const std::string token =
        qv::test::read_text_file(home.path / ".quorvessan-world" / "gateway_auth_token");
    const HeaderList auth{{"Authorization", "Bearer " + token}};
    const HeaderList json_auth{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    // Past the start-up's first pass, and the next one a minute away: the window holds only creates.
    std::this_thread::sleep_for(std::chrono::seconds(setting("QV_SCALE_LIST_SETTLE_SECS", 20)));
    const Json newest = Json::parse(GatewayClient(l.port).get("/api/tasks?limit=1", auth).body);
    const std::string entity = newest.at("items").at(0).value("entity_id", "");

    const CreateCost plain = cost_per_create(*l.gateway, l.port, json_auth, creates, [](int t, size_t n) {
      return fmt::format(R"({{"title":"Written task {}-{}","priority":"medium"}})", t, n);
    });
    const CreateCost on_entity =
        cost_per_create(*l.gateway, l.port, json_auth, creates, [&](int t, size_t n) {
          return fmt::format(R"({{"title":"Entity task {}-{}","priority":"medium","entity_id":"{}"}})", t, n,
                             entity);
        });
    for (const auto& [name, cost] : {std::pair{"create", &plain}, std::pair{"entity_create", &on_entity}}) {
      state.counters[fmt::format("{}_write_bytes_kb", name)] = cost->write_bytes / 1024;
      state.counters[fmt::format("{}_wchar_kb", name)] = cost->wchar / 1024;
      state.counters[fmt::format("{}_p50_ms", name)] = cost->latencies.p50;
      state.counters[fmt::format("{}_per_s", name)] = cost->latencies.per_second;
    }
    const size_t failed = plain.latencies.failures + on_entity.latencies.failures;
    state.counters["create_failed"] = static_cast<double>(failed);
    if (failed) state.SkipWithError("creates failed");
    stop_ms(*l.gateway);
  }
}
BENCHMARK(BM_CreateWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A launched gateway of a fresh copy of the home, with its token's headers, once its first pass is over.
struct Settled {
  HomeCopy home;
  Launched launched;
  HeaderList auth, json_auth;
};
std::unique_ptr<Settled> settled_gateway() {
  auto s = std::make_unique<Settled>();
  s->launched = launch(s->home.path);
  const std::string token =
      qv::test::read_text_file(s->home.path / ".quorvessan-world" / "gateway_auth_token");
  s->auth = {{"Authorization", "Bearer " + token}};
  s->json_auth = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  std::this_thread::sleep_for(std::chrono::seconds(setting("QV_SCALE_LIST_SETTLE_SECS", 20)));
  return s;
}

void BM_TrickleWrites(benchmark::State& state) {
  pristine_home();
  const auto window = std::chrono::seconds(setting("QV_SCALE_TRICKLE_SECS", 130));
  const auto every = std::chrono::seconds(setting("QV_SCALE_TRICKLE_EVERY_SECS", 10));
  for (auto _ : state) {
    auto s = settled_gateway();
    GatewayProcess& gw = *s->launched.gateway;
    GatewayClient client(s->launched.port);
    const double before = written_mb(gw.pid());
    const double handed_before = io_mb(gw.pid(), "wchar");
    const auto start = Clock::now();
    size_t failed = 0, made = 0;
    for (size_t n = 0; Clock::now() - start < window; ++n) {
      const auto due = start + every * n;
      std::this_thread::sleep_until(due);
      if (Clock::now() - start >= window) break;
      const bool capture = n % 2 == 0;
      const std::string body = capture ? fmt::format(R"({{"raw_text":"Trickled capture {}"}})", n)
                                       : fmt::format(R"({{"title":"Trickled task {}","priority":"low"}})", n);
      const int status =
          client.request("POST", capture ? "/api/captures" : "/api/tasks", body, s->json_auth).status;
      if (status != 200) ++failed;
      ++made;
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    state.counters["written_mb_per_min"] = (written_mb(gw.pid()) - before) / minutes;
    state.counters["wchar_mb_per_min"] = (io_mb(gw.pid(), "wchar") - handed_before) / minutes;
    state.counters["changes"] = static_cast<double>(made);
    if (failed) state.SkipWithError("a trickled change failed");
    stop_ms(gw);
  }
}
BENCHMARK(BM_TrickleWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestartWrites(benchmark::State& state) {
  pristine_home();
  for (auto _ : state) {
    HomeCopy home;
    Launched l = launch(home.path);
    std::this_thread::sleep_for(std::chrono::seconds(setting("QV_SCALE_LIST_SETTLE_SECS", 20)));
    // The counters start with the process: all of it is the start's and its first pass's.
    state.counters["restart_written_mb"] = written_mb(l.gateway->pid());
    state.counters["restart_wchar_mb"] = io_mb(l.gateway->pid(), "wchar");
    state.counters["start_ms"] = l.start_ms;
    stop_ms(*l.gateway);
  }
}
BENCHMARK(BM_RestartWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureWriters(benchmark::State& state) {
  pristine_home();
  const auto window = std::chrono::seconds(setting("QV_SCALE_CAPTURE_SECS", 60));
  for (auto _ : state) {
    auto s = settled_gateway();
    GatewayProcess& gw = *s->launched.gateway;
    const double before = written_mb(gw.pid());
    const Latencies filed = load(s->launched.port, window, [&](GatewayClient& c, int t, size_t n) {
      const std::string body = fmt::format(R"({{"raw_text":"Filed capture {}-{}"}})", t, n);
      return c.request("POST", "/api/captures", body, s->json_auth).status == 200;
    });
    state.counters["capture_p50_ms"] = filed.p50;
    state.counters["capture_p99_ms"] = filed.p99;
    state.counters["capture_max_ms"] = filed.max;
    state.counters["captures_per_s"] = filed.per_second;
    state.counters["rss_end_mb"] = static_cast<double>(gw.resident_kib()) / 1024;
    state.counters["written_mb"] = written_mb(gw.pid()) - before;
    state.counters["snapshot_kb"] =
        static_cast<double>(fs::file_size(s->home.path / ".quorvessan-world" / "control_state.json")) / 1024;
    if (filed.failures) state.SkipWithError("captures failed");
    stop_ms(gw);
  }
}
BENCHMARK(BM_CaptureWriters)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The day of use: what each request is, in the order of the counters.
enum DayKind : size_t {
  kDayTasks,
  kDayInbox,
  kDayMissions,
  kDayFeed,
  kDayOpen,
  kDayEdit,
  kDayCreate,
  kDayCapture
};
constexpr std::array<const char*, 8> kDayKindNames = {"tasks", "inbox", "missions", "feed",
                                                      "open",  "edit",  "create",   "capture"};
// One client's round: mostly the lists a dashboard shows and polls, a task opened three times and
// edited after two of them, one task created and one capture filed. The create comes first so that a
// task made in the run is there to open.
constexpr std::array<DayKind, 16> kDayRound = {
    kDayCreate, kDayTasks,   kDayOpen,     kDayEdit, kDayInbox, kDayFeed,  kDayTasks, kDayOpen,
    kDayInbox,  kDayCapture, kDayMissions, kDayOpen, kDayEdit,  kDayInbox, kDayFeed,  kDayTasks};
constexpr size_t kDayClients = 4;
// The dashboard's own queries: the task list's and the missions' first pages, the capture inbox (raw
// captures not yet filed, with their routes), the live feed's poll.
constexpr const char* kDayTasksTarget = "/api/tasks?limit=50&offset=0";
constexpr const char* kDayInboxTarget =
    "/api/captures?limit=20&offset=0&with_route=true&filed=false&status=raw";
constexpr const char* kDayMissionsTarget = "/api/missions?limit=50&offset=0";
constexpr const char* kDayFeedTarget = "/api/operator-feed?limit=25";

// The ids of the tasks on `pages` pages of fifty spread evenly over the whole list, its first and
// its last (deepest) included: the home's tasks, old and recent.
std::vector<std::string> task_ids_across(uint16_t port, const HeaderList& auth, size_t pages) {
  GatewayClient client(port);
  const uint64_t total = Json::parse(client.get("/api/tasks?limit=1", auth).body).at("total").get<uint64_t>();
  std::vector<std::string> ids;
  for (size_t p = 0; p < pages; ++p) {
    const uint64_t offset = total > 50 ? (total - 50) * p / std::max<size_t>(pages - 1, 1) : 0;
    const auto reply = client.get(fmt::format("/api/tasks?limit=50&offset={}", offset), auth);
    if (reply.status != 200)
      throw std::runtime_error("the task list answered " + std::to_string(reply.status));
    const Json page = Json::parse(reply.body);
    for (const auto& t : page.at("items")) ids.push_back(t.at("id").get<std::string>());
  }
  return ids;
}

void BM_DayOfUse(benchmark::State& state) {
  pristine_home();
  const double rate = static_cast<double>(std::max<size_t>(setting("QV_SCALE_DAY_RATE", 40), 1));
  const auto window = std::chrono::seconds(setting("QV_SCALE_DAY_SECS", 60));
  for (auto _ : state) {
    auto s = settled_gateway();
    GatewayProcess& gw = *s->launched.gateway;
    const uint16_t port = s->launched.port;
    std::vector<std::string> home_ids;
    try {
      home_ids = task_ids_across(port, s->auth, 40);
    } catch (const std::exception& e) {
      fmt::print(stderr, "day of use: the home's tasks could not be listed: {}\n", e.what());
    }
    if (home_ids.size() < kDayClients) {
      state.SkipWithError("the home's tasks could not be listed, or are too few");
      stop_ms(gw);
      break;
    }

    std::vector<std::array<std::vector<double>, kDayKindNames.size()>> taken(kDayClients);
    std::array<std::atomic<size_t>, kDayKindNames.size()> failures{};
    std::atomic<size_t> told{0};              // failed answers printed, the first few only
    std::vector<double> lag(kDayClients, 0);  // how far behind its time a client sent, at most
    fmt::print(stderr, "day of use: gateway pid {}, {} requests a second for {} s\n", gw.pid(), rate,
               window.count());
    const double cpu_before = cpu_seconds(gw.pid());
    // A moment for the clients to start: the first requests are then sent on time.
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kDayClients; ++t) {
      threads.emplace_back([&, t] {
        GatewayClient client(port);
        std::mt19937 rng(static_cast<unsigned>(t) + 1);
        // Each client opens and edits only tasks no other client touches (its own creates and its
        // share of the home's), so an edit's ETag is never made stale by another client.
        const size_t share = home_ids.size() / kDayClients;
        std::vector<std::string> made;
        std::string opened, etag;
        size_t opens = 0;
        auto fail = [&](DayKind kind, const test::HttpReply& reply) {
          if (told.fetch_add(1) < 10)
            fmt::print(stderr, "day of use: {} answered {}: {}\n", kDayKindNames[kind], reply.status,
                       reply.body.substr(0, 300));
          return false;
        };
        for (size_t k = 0;; ++k) {
          const double slot = static_cast<double>(k * kDayClients + t);
          const auto due =
              start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(slot / rate));
          if (due - start >= window) break;
          std::this_thread::sleep_until(due);
          const DayKind kind = kDayRound[k % kDayRound.size()];
          const auto sent = Clock::now();
          lag[t] = std::max(lag[t], std::chrono::duration<double, std::milli>(sent - due).count());
          bool ok = false;
          try {
            switch (kind) {
              case kDayTasks:
              case kDayInbox:
              case kDayMissions:
              case kDayFeed: {
                const char* target = kind == kDayTasks      ? kDayTasksTarget
                                     : kind == kDayInbox    ? kDayInboxTarget
                                     : kind == kDayMissions ? kDayMissionsTarget
                                                            : kDayFeedTarget;
                const auto reply = client.get(target, s->auth);
                ok = reply.status == 200 || fail(kind, reply);
                break;
              }
              case kDayOpen: {
                // Every other one a task this client made in the run, the rest from the home's pages.
                const bool fresh = opens++ % 2 == 0 && !made.empty();
                opened = fresh ? made[rng() % made.size()] : home_ids[(rng() % share) * kDayClients + t];
                const auto reply = client.get("/api/tasks/" + opened, s->auth);
                etag = reply.header("ETag");
                ok = reply.status == 200 || fail(kind, reply);
                break;
              }
              case kDayEdit: {
                // As the dashboard's form sends it: what changed, under the ETag of the copy opened.
                const std::string body =
                    k % 2 == 0 ? fmt::format(R"({{"title":"Edited task {}-{}"}})", t, k)
                               : fmt::format(R"({{"priority":"{}"}})", rng() % 2 ? "high" : "low");
                HeaderList headers = s->json_auth;
                if (!etag.empty()) headers.emplace_back("If-Match", etag);
                const auto reply = client.request("PATCH", "/api/tasks/" + opened, body, headers);
                ok = reply.status == 200 || fail(kind, reply);
                break;
              }
              case kDayCreate:
              case kDayCapture: {
                HeaderList headers = s->json_auth;
                headers.emplace_back("Idempotency-Key", new_uuid());
                const std::string body =
                    kind == kDayCreate
                        ? fmt::format(R"({{"title":"Day task {}-{}","priority":"medium"}})", t, k)
                        : fmt::format(R"({{"raw_text":"Day capture {}-{}","source":"dashboard"}})", t, k);
                const auto reply = client.request("POST", kind == kDayCreate ? "/api/tasks" : "/api/captures",
                                                  body, headers);
                ok = reply.status == 200 || fail(kind, reply);
                if (ok && kind == kDayCreate)
                  made.push_back(Json::parse(reply.body).at("id").get<std::string>());
                break;
              }
            }
          } catch (const std::exception& e) {
            if (told.fetch_add(1) < 10)
              fmt::print(stderr, "day of use: {} failed: {}\n", kDayKindNames[kind], e.what());
          }
          taken[t][kind].push_back(ms_since(sent));
          if (!ok) failures[kind].fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    size_t sent = 0, failed = 0;
    for (size_t k = 0; k < kDayKindNames.size(); ++k) {
      std::vector<double> all;
      for (const auto& l : taken) all.insert(all.end(), l[k].begin(), l[k].end());
      sent += all.size();
      const Latencies kind = summarise(std::move(all), start, failures[k].load());
      const std::string name = kDayKindNames[k];
      state.counters[name + "_p50_ms"] = kind.p50;
      state.counters[name + "_p99_ms"] = kind.p99;
      state.counters[name + "_max_ms"] = kind.max;
      state.counters[name + "_failed"] = static_cast<double>(kind.failures);
      failed += kind.failures;
    }
    state.counters["per_s"] = static_cast<double>(sent) / seconds;
    state.counters["late_max_ms"] = *std::max_element(lag.begin(), lag.end());
    state.counters["gateway_cpu_pct"] = (cpu_seconds(gw.pid()) - cpu_before) / seconds * 100;
    state.counters["rss_end_mb"] = static_cast<double>(gw.resident_kib()) / 1024;
    stop_ms(gw);
    if (failed) {
      // A run that ends in error shows no counters: they are printed here, for the kinds that held.
      for (const auto& [name, value] : state.counters) fmt::print(stderr, "{} {:.3f}\n", name, value.value);
      state.SkipWithError(fmt::format("{} requests of the day failed", failed).c_str());
    }
  }
}
BENCHMARK(BM_DayOfUse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KillUnderLoad(benchmark::State& state) {
  pristine_home();
  std::mt19937 rng(std::random_device{}());
  size_t acknowledged = 0, missing = 0;
  std::vector<double> restarts;
  for (auto _ : state) {
    for (size_t trial = 0; trial < setting("QV_SCALE_KILLS", 20); ++trial) {
      HomeCopy home;
      Launched l = launch(home.path);
      const std::string token =
          qv::test::read_text_file(home.path / ".quorvessan-world" / "gateway_auth_token");
      const HeaderList auth{{"Authorization", "Bearer " + token}};
      const HeaderList json_auth{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
      std::mutex mutex;
      std::vector<std::string> answered;
      std::atomic<bool> killed{false};
      std::vector<std::thread> writers;
      for (int t = 0; t < kClients; ++t) {
        writers.emplace_back([&, t] {
          for (size_t n = 0; !killed.load(); ++n) {
            try {
              GatewayClient client(l.port);
              while (!killed.load()) {
                const std::string body =
                    fmt::format(R"({{"title":"Kill {}-{}-{}","priority":"medium"}})", trial, t, ++n);
                const auto reply = client.request("POST", "/api/tasks", body, json_auth);
                if (reply.status != 200) continue;
                const std::string id = Json::parse(reply.body).at("id").get<std::string>();
                std::lock_guard lock(mutex);
                answered.push_back(id);
              }
            } catch (const std::exception&) {
              // The connection died with the process; a fresh one is refused until the loop ends.
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3000));
      l.gateway->stop(SIGKILL);
      killed.store(true);
      for (auto& w : writers) w.join();

      Launched again = launch(home.path);
      restarts.push_back(again.start_ms);
      GatewayClient reader(again.port);
      for (const auto& id : answered) {
        if (reader.get("/api/tasks/" + id, auth).status != 200) {
          ++missing;
          fmt::print(stderr, "trial {}: the acknowledged task {} is missing after the restart\n", trial, id);
        }
      }
      acknowledged += answered.size();
      stop_ms(*again.gateway);
    }
  }
  state.counters["acknowledged"] = static_cast<double>(acknowledged);
  state.counters["missing"] = static_cast<double>(missing);
  state.counters["restart_ms"] = median(restarts);
  if (missing > 0) state.SkipWithError("acknowledged writes were lost");
}
BENCHMARK(BM_KillUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
