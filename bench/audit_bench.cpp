// One audit append on a trail at its retention bound (every append also deletes the oldest row),
// below it (the pruning query finds nothing to delete) and nearly empty. On a real SQLite file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "architect/audit.hpp"
#include "common/blocking_pools.hpp"
#include "testing/run_coro.hpp"

namespace qv::architect {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A failure inside the measured work throws instead of being measured as a default answer.
template <class T>
T run(asio::awaitable<T> coro) {
  return qv::test::run_coro(std::move(coro));
}

asio::awaitable<bool> append(AuditStore& store, AuditEvent e) {
  co_await store.append(std::move(e));
  co_return true;
}

AuditEvent event(uint64_t n) {
  AuditEvent e;
  e.turn_id = "3f2b8c1e-0d4a-4e8b-9c7d-" + std::to_string(100000000000 + n);
  e.trigger = "chat";
  e.workspace_id = "acme";
  e.entity_id = "e1";
  e.step = "forward";
  e.status = "unimplemented";
  e.payload = Json::object();
  e.occurred_at = fmt::format("2026-03-01T{:02}:{:02}:{:02}.{:06}+00:00", n / 3600000000 % 24,
                              n / 60000000 % 60, n / 1000000 % 60, n % 1000000);
  return e;
}

void append_bench(benchmark::State& state, uint64_t preload, uint64_t bound = kAuditRetentionRows) {
  char tmpl[] = "/tmp/qv-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    BlockingPools pools;
    auto db = *memory::open_database("file://" + dir.string(), pools.io());
    AuditStore store(db, bound);
    (void)run(store.init_schema());
    // Rows of the bound go in one transaction; the measured appends each commit on their own.
    (void)run(db->transaction([&](memory::DbConnection& c) -> Status {
      for (uint64_t i = 0; i < preload; ++i) {
        AuditEvent e = event(i);
        (void)c.execute(
            "INSERT INTO audit_trail (id, turn_id, \"trigger\", workspace_id, entity_id, step, status, "
            "payload, "
            "occurred_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
            {fmt::format("row-{}", i), e.turn_id, e.trigger, *e.workspace_id, *e.entity_id, e.step, e.status,
             std::string("{}"), e.occurred_at});
      }
      return {};
    }));
    uint64_t n = preload;
    for (auto _ : state) run(append(store, event(n++)));
    auto count = run(db->query("SELECT COUNT(*) FROM audit_trail"));
    state.counters["rows_after"] = static_cast<double>(count ? count->at(0).integer(0).value_or(-1) : -1);
  }
  fs::remove_all(dir);
}

void BM_AuditAppendAtTheBound(benchmark::State& state) {
  append_bench(state, kAuditRetentionRows);
}
void BM_AuditAppendNearlyEmpty(benchmark::State& state) {
  append_bench(state, 10);
}

void BM_AuditAppendBelowTheBound(benchmark::State& state) {
  append_bench(state, kAuditRetentionRows, 100'000);
}
BENCHMARK(BM_AuditAppendBelowTheBound)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_AuditAppendAtTheBound)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_AuditAppendNearlyEmpty)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace qv::architect
