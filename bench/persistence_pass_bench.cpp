// The periodic persistence pass over a home of real size, on a real SQLite file: 100,000 tasks,
// 20,000 raw captures, 5,000 missions, 50 entities and a full operator feed. Figures: the first pass
// (nothing on disk yet), a pass with nothing changed, a pass after writers that changed nothing, a
// pass after 100 tasks changed, the shutdown flush after a quiet spell and after 100 tasks changed,
// and how long 16 clients' task write-throughs (and plain reads of the list) wait in ten seconds
// during which a pass runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/startup/persistence.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::test::run_coro;

constexpr size_t kTasks = 100000;
constexpr size_t kCaptures = 20000;
constexpr size_t kMissions = 5000;
constexpr size_t kEntities = 50;

std::string entity_id(size_t i) {
  return "5d7e9f10-1a2b-4c3d-8e9f-" + std::to_string(100000000000 + i);
}

// A task as a client makes one, filed under an entity.
Task make_task(size_t i) {
  Task t;
  t.id = "3f2b8c1e-0d4a-4e8b-9c7d-" + std::to_string(100000000000 + i);
  t.title = "Review the quarterly numbers #" + std::to_string(i);
  t.dept = "General";
  t.status = static_cast<TaskStatus>(i % 6);
  t.entity_id = entity_id(i % kEntities);
  t.created_at = "2025-03-01T09:59:58.000001+00:00";
  return t;
}

RawCapture make_capture(size_t i) {
  RawCapture c;
  c.id = "c0ffee00-0000-4000-8000-" + std::to_string(100000000000 + i);
  c.workspace_id = "default";
  c.entity_id = entity_id(i % kEntities);
  c.source = "chat";
  c.raw_text = "Remember to call the supplier about the delayed order, number " + std::to_string(i);
  c.metadata = Json{{"channel", "web"}};
  c.created_at = "2025-03-01T09:59:58+00:00";
  c.updated_at = c.created_at;
  return c;
}

Mission make_mission(size_t i) {
  auto m = json::from_json<Mission>(
      R"({"id":"m-)" + std::to_string(i) + R"(","entity_id":")" + entity_id(i % kEntities) +
      R"(","title":"Grow the shop","summary":"","status":"active","priority":"medium",)"
      R"("goal":"Double the orders","created_at":"2025-03-01T09:59:58+00:00",)"
      R"("updated_at":"2025-03-01T09:59:58+00:00"})");
  return *m;
}

// The home: a world of real size, its stores on a SQLite file, and the pass's targets. Built once.
struct Home {
  Home() {
    char tmpl[] = "/tmp/qv-persist-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    db = *memory::open_database("file://" + (dir / "db").string(),
                                memory::DatabaseThreads(pools.db_reads(), pools.db_writes(), 2));
    tasks = std::make_shared<TaskStore>(db);
    entities = std::make_shared<EntityStore>(db);
    missions = std::make_shared<MissionStore>(db);
    snapshots = std::make_shared<ControlSnapshotStore>(db);
    (void)run_coro(tasks->init_schema());
    (void)run_coro(entities->init_schema());
    (void)run_coro(missions->init_schema());
    (void)run_coro(snapshots->init_schema());

    world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->file_pool = &pools.io();
    world->tasks.write([](auto& list) {
      for (size_t i = 0; i < kTasks; ++i) list.push_back(make_task(i));
    });
    world->entities.write([](auto& list) {
      for (size_t i = 0; i < kEntities; ++i) {
        Entity e;
        e.id = entity_id(i);
        e.name = "Entity " + std::to_string(i);
        e.status = "active";
        e.dept = "General";
        list.push_back(std::move(e));
      }
    });
    world->missions.write([](auto& list) {
      for (size_t i = 0; i < kMissions; ++i) list.push_back(make_mission(i));
    });
    world->raw_captures.write([](auto& list) {
      for (size_t i = 0; i < kCaptures; ++i) list.push_back(make_capture(i));
    });
    auto& feed = world->operator_feed.unlocked();
    for (size_t i = 0; i < 500; ++i) {
      OperatorFeedEvent e;
      e.id = "feed-" + std::to_string(i);
      e.title = "Task finished";
      e.timestamp = "2025-03-01T10:00:00+00:00";
      feed.push_back(std::move(e));
    }
    // As start-up leaves them: the stores have read their (empty) tables.
    (void)run_coro(tasks->list_all());
    (void)run_coro(entities->list_all());
    (void)run_coro(missions->list_all());

    WorldServices s;
    s.tasks = tasks;
    s.entities = entities;
    s.missions = missions;
    s.snapshots = snapshots;
    s.snapshot_path = (dir / ".quorvessan-world" / "control_state.json").string();
    services = std::make_shared<const WorldServices>(s);
    targets = PersistenceTargets{s.snapshot_path, world, snapshots, services};
  }

  BlockingPools pools{BlockingPoolSizes::for_machine(8)};
  fs::path dir;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<EntityStore> entities;
  std::shared_ptr<MissionStore> missions;
  std::shared_ptr<ControlSnapshotStore> snapshots;
  std::shared_ptr<ControlState> world;
  std::shared_ptr<const WorldServices> services;
  PersistenceTargets targets;
};

Home& home() {
  static Home* h = new Home();  // left alive: its pools may still hold work when the program ends
  // The folder goes with the program.
  static const struct Remove {
    ~Remove() {
      std::error_code ec;
      fs::remove_all(home().dir, ec);
    }
  } remove;
  return *h;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

boost::asio::awaitable<bool> run_pass(const PersistenceTargets& targets) {
  co_await persistence_pass(targets);
  co_return true;
}

boost::asio::awaitable<bool> run_flush(const PersistenceTargets& targets) {
  co_await flush_on_shutdown(targets);
  co_return true;
}

void pass(Home& h) {
  (void)run_coro(run_pass(h.targets));
}
void flush(Home& h) {
  (void)run_coro(run_flush(h.targets));
}

// Each of `n` tasks spread over the list gets a new title, without a write-through.
void change_tasks(Home& h, size_t n, const std::string& mark) {
  h.world->tasks.write([&](std::vector<Task>& list) {
    for (size_t k = 0; k < n; ++k) list[(k * 997) % list.size()].title = mark + std::to_string(k);
  });
}

void BM_FirstPass(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) pass(h);
  std::error_code ec;
  state.counters["file_mb"] = static_cast<double>(fs::file_size(h.services->snapshot_path, ec)) / 1e6;
}
BENCHMARK(BM_FirstPass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassNothingChanged(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) pass(h);
}
BENCHMARK(BM_PassNothingChanged)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassAfterWritersChangedNothing(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) {
    state.PauseTiming();
    h.world->tasks.write([](auto&) {});
    h.world->raw_captures.write([](auto&) {});
    h.world->missions.write([](auto&) {});
    state.ResumeTiming();
    pass(h);
  }
}
BENCHMARK(BM_PassAfterWritersChangedNothing)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassAfter100TasksChanged(benchmark::State& state) {
  Home& h = home();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_tasks(h, 100, "changed " + std::to_string(round++) + " ");
    state.ResumeTiming();
    pass(h);
  }
}
BENCHMARK(BM_PassAfter100TasksChanged)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The task table's part of a pass after 100 tasks changed: by one write that does not say what it
// changed (0: the whole list is read and encoded), or as the routes change tasks, in place, each
// write naming the task it changed (1: those alone are looked at).
void BM_TaskRowsAfter100Changed(benchmark::State& state) {
  Home& h = home();
  const bool noted = state.range(0) != 0;
  int round = 0;
  pass(h);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string mark = "rows " + std::to_string(round++) + " ";
    if (!noted) change_tasks(h, 100, mark);
    for (size_t k = 0; noted && k < 100; ++k) {
      h.world->tasks.write_noted([&](std::vector<Task>& list, ListEdits& edits) {
        const size_t at = (k * 997) % list.size();
        list[at].title = mark + std::to_string(k);
        edits.changed(at);
      });
    }
    state.ResumeTiming();
    (void)run_coro(sync_tasks_to_store(*h.world, *h.services));
  }
}
BENCHMARK(BM_TaskRowsAfter100Changed)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ShutdownFlushAfterQuietSpell(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) flush(h);
}
BENCHMARK(BM_ShutdownFlushAfterQuietSpell)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShutdownFlushAfter100TasksChanged(benchmark::State& state) {
  Home& h = home();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_tasks(h, 100, "flushed " + std::to_string(round++) + " ");
    state.ResumeTiming();
    flush(h);
  }
}
BENCHMARK(BM_ShutdownFlushAfter100TasksChanged)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// 16 clients change a task each and write it through, over and over, for ten seconds in which
// one pass runs (after 1,000 tasks changed without a write-through, so the pass has rows to write);
// 4 more read the first 50 tasks. Reported in milliseconds: the writes' and the reads' p50, p99 and
// worst, and the pass's length in seconds.
void BM_WritesDuringAPass(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) {
    change_tasks(h, 1000, "busy ");
    std::atomic<bool> running{true};
    std::vector<std::vector<double>> writes(16), reads(4);
    std::vector<std::thread> clients;
    for (size_t c = 0; c < writes.size(); ++c) {
      clients.emplace_back([&, c] {
        size_t n = 0;
        while (running.load()) {
          const size_t at = (c * 6151 + n++ * 7919) % kTasks;
          const auto start = Clock::now();
          auto changed = h.world->tasks.write([&](std::vector<Task>& list) {
            list[at].progress = static_cast<uint8_t>(n % 100);
            return list[at];
          });
          (void)run_coro(persist_current_task_row(*h.world, *h.services, changed));
          writes[c].push_back(seconds_since(start) * 1000);
        }
      });
    }
    for (size_t c = 0; c < reads.size(); ++c) {
      clients.emplace_back([&, c] {
        while (running.load()) {
          const auto start = Clock::now();
          auto first = h.world->tasks.read([](const std::vector<Task>& list) {
            return std::vector<Task>(list.begin(), list.begin() + 50);
          });
          benchmark::DoNotOptimize(first);
          reads[c].push_back(seconds_since(start) * 1000);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    const auto window = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    pass(h);
    const double pass_seconds = seconds_since(start);
    while (seconds_since(window) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = false;
    for (auto& t : clients) t.join();
    std::vector<double> all_writes, all_reads;
    for (auto& w : writes) all_writes.insert(all_writes.end(), w.begin(), w.end());
    for (auto& r : reads) all_reads.insert(all_reads.end(), r.begin(), r.end());
    state.counters["pass_s"] = pass_seconds;
    state.counters["writes"] = static_cast<double>(all_writes.size());
    state.counters["write_p50_ms"] = percentile(all_writes, 0.5);
    state.counters["write_p99_ms"] = percentile(all_writes, 0.99);
    state.counters["write_max_ms"] = percentile(all_writes, 1.0);
    state.counters["read_p99_ms"] = percentile(all_reads, 0.99);
    state.counters["read_max_ms"] = percentile(all_reads, 1.0);
  }
}
BENCHMARK(BM_WritesDuringAPass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gateway
