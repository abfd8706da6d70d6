// The database under the world: 10,000 tasks written one by one and listed back, and 10,000
// memories with 1536-component vectors and a top-10 recall over them; the JSON list of a
// workspace's 50 push devices, read and written again, built from the stored rows, or kept. On a
// real SQLite file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <boost/asio/awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/identity/push_devices.hpp"
#include "gateway/src/store/task_store.hpp"
#include "memory/memory_store.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A failure inside the measured work throws instead of being measured as a default answer.
template <class T>
T run(asio::awaitable<T> coro) {
  // Returns once the coroutine has finished, so the work is counted in the iteration that asked
  // for it.
  return qv::test::run_coro(std::move(coro));
}

// `mkdtemp` writes the unique name over the X's, hence a local array instead of a pointer to a
// literal. The returned path copies the characters before the array goes away.
fs::path temp_dir() {
  char tmpl[] = "/tmp/qv-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Fixed text apart from the number in id and title, so runs write the same rows.
std::vector<Task> make_tasks(size_t n) {
  std::vector<Task> tasks;
  for (size_t i = 0; i < n; ++i) {
    Task t;
    t.id = "3f2b8c1e-0d4a-4e8b-9c7d-" + std::to_string(100000000000 + i);
    t.title = "Review the quarterly numbers and send a short summary #" + std::to_string(i);
    t.dept = "General";
    t.entity_id = "5d7e9f10-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    t.metadata = Json{{"startedAt", "2025-03-01T10:00:00.123+00:00"}, {"executable", true}};
    t.created_at = "2025-03-01T09:59:58.000001+00:00";
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// Each iteration starts from an empty database in a new directory. The time therefore covers
// opening, the schema, the writes, the listing and the clean-up, while the item rate counts each
// task once.
void BM_Insert10kTasksThenList(benchmark::State& state) {
  auto tasks = make_tasks(10000);
  for (auto _ : state) {
    auto dir = temp_dir();
    BlockingPools pools;
    auto db = *memory::open_database("file://" + dir.string(), pools.io());
    TaskStore store(db);
    (void)run(store.init_schema());
    auto written = run(store.upsert_all(tasks));
    auto listed = run(store.list_all());
    if (!written || !listed || listed->size() != tasks.size()) state.SkipWithError("task round trip failed");
    db.reset();
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tasks.size()));
}
BENCHMARK(BM_Insert10kTasksThenList)->Unit(benchmark::kMillisecond)->Iterations(1);

// The fixed seed gives the same vectors each run. For 10,000 of them the components alone take
// 10,000 x 1,536 x 4 bytes, about 61 MB.
std::vector<std::vector<float>> make_vectors(size_t n) {
  std::mt19937 rng(42);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> out(n, std::vector<float>(1536));
  for (auto& v : out)
    for (auto& x : v) x = nd(rng);
  return out;
}

// A database filled with 10,000 memories, one save at a time, memory `i` carrying vector `i`.
// Member order matters: the pools come first so they outlive the store opened on them, and the
// vectors are ready before the constructor body saves them.
struct MemoryFixture {
  BlockingPools pools;
  fs::path dir = temp_dir();
  std::shared_ptr<memory::SqlMemoryStore> store;
  std::vector<std::vector<float>> vectors = make_vectors(10000);
  MemoryFixture() {
    store = *run(memory::SqlMemoryStore::connect("file://" + dir.string(), pools.io()));
    for (size_t i = 0; i < vectors.size(); ++i) {
      (void)run(store->save_memory("agent", "memory " + std::to_string(i), vectors[i]));
    }
  }
  ~MemoryFixture() {
    // Lets go of the store before its files are deleted; the pools are destroyed after this body
    // has run.
    store.reset();
    fs::remove_all(dir);
  }
};

// 0: every device read into its record and written again; 1: the list built from the stored rows
// (a store whose kept answer is gone); 2: the kept answer.
void BM_DeviceList50(benchmark::State& state) {
  // Opening the database and registering the 50 devices happen once per run, outside the timed
  // loop.
  auto dir = temp_dir();
  BlockingPools pools;
  auto db = *memory::open_database("file://" + dir.string(), pools.io());
  auto store = std::make_unique<identity::DeviceStore>(db);
  (void)run(store->init_schema());
  for (int i = 0; i < 50; ++i) {
    (void)run(store->register_install(
        {"default", "seed-" + std::to_string(i), "ios", std::string("Phone"), std::nullopt}));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      bytes = json::to_json(*run(store->list_by_workspace("default"))).size();
    } else {
      // A new store per iteration has no answer kept from the last one, so `list_json` must build
      // it again; making the store is part of the time. With argument 2 one store serves all
      // iterations.
      if (state.range(0) == 1) store = std::make_unique<identity::DeviceStore>(db);
      bytes = (*run(store->list_json("default")))->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  // The size from the last iteration, reported so the answers of the three variants can be
  // compared.
  state.counters["bytes"] = static_cast<double>(bytes);
  // The store goes before the database handle it was built on, and the files last.
  store.reset();
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_DeviceList50)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The fixture lives inside the loop, so the time also includes drawing its 15,360,000 vector
// components, connecting, and removing the directory.
void BM_Save10kMemories(benchmark::State& state) {
  for (auto _ : state) {
    MemoryFixture f;
    benchmark::DoNotOptimize(f.store);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_Save10kMemories)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Top10RecallOver10kMemories(benchmark::State& state) {
  // The library may enter this function several times while it settles on an iteration count. A
  // static fixture is filled on the first entry only and removes its directory when the program
  // exits.
  static MemoryFixture f;
  size_t i = 0;
  for (auto _ : state) {
    // Each query is the vector of a stored memory, taken in turn; after 10,000 queries it starts
    // again at the first.
    auto hits = run(f.store->search_memories_semantic("agent", f.vectors[i++ % f.vectors.size()], 10));
    if (!hits || hits->size() != 10) state.SkipWithError("recall failed");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Top10RecallOver10kMemories)->Unit(benchmark::kMicrosecond);

void BM_ReopenAndIndex10kMemories(benchmark::State& state) {
  MemoryFixture f;
  auto dir = f.dir;
  // Drops the fixture's store before the loop, so `connect` opens the filled database anew. The
  // fixture itself stays alive for its pools and removes the directory at the end; resetting its
  // empty store again does nothing.
  f.store.reset();
  for (auto _ : state) {
    auto store = run(memory::SqlMemoryStore::connect("file://" + dir.string(), f.pools.io()));
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_ReopenAndIndex10kMemories)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv::gateway
