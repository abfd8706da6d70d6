// One heartbeat ticker pass over a real SQLite file holding 10,000 heartbeats of which 100 are due:
// the due scan, 100 claims and 100 fire writes (the dispatches do nothing). Target: under 50 ms.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/blocking_pools.hpp"
#include "gateway/src/heartbeat/heartbeat_ticker.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

// The stride kBeats / kDue picks the due rows: 10,000 / 100 = 100, so hb-0, hb-100 up to hb-9900
// are due, kDue in all. The division has to come out even, and the literal 100 in the UPDATE of
// BM_HeartbeatTickPass has to equal the stride: with 20,000 beats the seed would still make 100
// due, but the UPDATE would make it 200.
constexpr int kBeats = 10'000;
constexpr int kDue = 100;

class NoDispatch final : public HeartbeatDispatcher {
 public:
  boost::asio::awaitable<void> dispatch(Heartbeat) override { co_return; }
};

void BM_HeartbeatTickPass(benchmark::State& state) {
  // Locals are destroyed in reverse order, so the store and the database go before the directory
  // holding the file and the pools the database was opened with.
  BlockingPools pools;
  qv::test::TempDir dir;
  auto db = memory::open_database("file://" + (dir.path() / "db").string(), pools.io()).value();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  auto clock = std::make_shared<ManualClock>(*parse_rfc3339("2026-02-01T12:00:00Z"));
  auto store = std::make_shared<DbHeartbeatStore>(db, clock);
  if (!qv::test::run_coro(store->init_schema())) {
    state.SkipWithError("schema");
    return;
  }
  for (int i = 0; i < kBeats; ++i) {
    Heartbeat b;
    b.id = "hb-" + std::to_string(i);
    b.workspace_id = "default";
    b.name = "beat " + std::to_string(i);
    b.target_kind = "entity";
    b.target_id = "e" + std::to_string(i % 500);
    b.director_id = "operations";
    b.cron = "0 0 9 * * *";
    b.condition = "beat:reminder:daily-pulse | What is stalled, what is owed, and the one action today.";
    // The clock stays at noon on 1 February, so 11:00 that day is an hour overdue and 09:00 the
    // next day is 21 hours away. Beat 200 gets the first time, beat 201 the second.
    b.next_fire_at = i % (kBeats / kDue) == 0 ? "2026-02-01T11:00:00+00:00" : "2026-02-02T09:00:00+00:00";
    b.created_at = b.updated_at = "2026-01-01T00:00:00+00:00";
    if (!qv::test::run_coro(store->upsert(b))) {
      state.SkipWithError("seed");
      return;
    }
  }
  HeartbeatTicker ticker(store, std::make_shared<NoDispatch>(), 30, clock);

  for (auto _ : state) {
    // The reset writes to the same database, so it is kept out of the measured time. SUBSTR(id, 4)
    // drops the "hb-" prefix: hb-300 gives 300, and 300 % 100 = 0 makes it due.
    state.PauseTiming();
    // The same hundred beats are due again for every pass.
    qv::test::run_coro(db->execute("UPDATE heartbeats SET next_fire_at = '2026-02-01T11:00:00+00:00' WHERE "
                                   "CAST(SUBSTR(id, 4) AS INTEGER) % 100 = 0"))
        .value();
    state.ResumeTiming();
    auto pass = qv::test::run_coro(ticker.run_one_tick());
    if (!pass) state.SkipWithError(pass.error().joined().c_str());
  }
  // This is the configured number, not a count taken from the passes.
  state.counters["due_per_pass"] = kDue;
}

// The due scan alone, for comparison: what a pass costs before it writes anything.
void BM_HeartbeatDueScan(benchmark::State& state) {
  BlockingPools pools;
  qv::test::TempDir dir;
  auto db = memory::open_database("file://" + (dir.path() / "db").string(), pools.io()).value();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  auto clock = std::make_shared<ManualClock>(*parse_rfc3339("2026-02-01T12:00:00Z"));
  auto store = std::make_shared<DbHeartbeatStore>(db, clock);
  if (!qv::test::run_coro(store->init_schema())) return state.SkipWithError("schema");
  // workspace_id, target_id and condition keep their defaults here, so these rows are not
  // identical to those of the full pass.
  for (int i = 0; i < kBeats; ++i) {
    Heartbeat b;
    b.id = "hb-" + std::to_string(i);
    b.name = "beat";
    b.target_kind = "entity";
    b.director_id = "operations";
    b.cron = "0 0 9 * * *";
    b.next_fire_at = i % (kBeats / kDue) == 0 ? "2026-02-01T11:00:00+00:00" : "2026-02-02T09:00:00+00:00";
    b.created_at = b.updated_at = "2026-01-01T00:00:00+00:00";
    if (!qv::test::run_coro(store->upsert(b))) return state.SkipWithError("seed");
  }
  // Nothing is reset between scans: each one must find the same kDue rows, and any other count is
  // reported as an error.
  for (auto _ : state) {
    auto due = qv::test::run_coro(store->list_due(clock->now()));
    if (!due || due->size() != kDue) state.SkipWithError("due");
  }
}

// A fixed count keeps the library from calling the function again with growing iteration counts,
// which would seed 10,000 rows each time.
BENCHMARK(BM_HeartbeatDueScan)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_HeartbeatTickPass)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace qv::gateway
