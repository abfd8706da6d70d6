// Reading and writing the world's task list as the snapshot holds it: 10,000 tasks.
#include <benchmark/benchmark.h>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"

namespace qv::gateway {
namespace {

// Nothing here depends on a clock or a random draw, so each benchmark gets the same tasks.
// Starting the id's last part at 100000000000 keeps it at twelve digits for all 10,000.
ControlStateSnapshot make_snapshot(size_t n) {
  ControlStateSnapshot snap;
  snap.tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Task t;
    t.id = "3f2b8c1e-0d4a-4e8b-9c7d-" + std::to_string(100000000000 + i);
    t.title = "Review the quarterly numbers for the café and send a short summary #" + std::to_string(i);
    t.dept = "General";
    t.roles = {"analyst"};
    // Cycles through the underlying values 0 to 5, so the list mixes statuses. Renumbering
    // `TaskStatus` changes that mix.
    t.status = static_cast<TaskStatus>(i % 6);
    t.tries = std::to_string(i % 3);
    t.progress = static_cast<uint8_t>(i % 101);
    t.entity_id = "5d7e9f10-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    t.priority = "medium";
    // The newline, the two quotes and the tab each need a JSON escape, so writing and reading both
    // leave the plain-text path.
    t.result = "Line one of the result.\nLine two with \"quotes\" and a tab\t.";
    t.task_kind = "task";
    t.metadata =
        Json{{"startedAt", "2025-03-01T10:00:00.123+00:00"}, {"autoRunAttempts", "1"}, {"executable", true}};
    t.created_at = "2025-03-01T09:59:58.000001+00:00";
    t.status_changed_at = "2025-03-01T10:00:00.123+00:00";
    snap.tasks.push_back(std::move(t));
  }
  return snap;
}

// The snapshot is built outside the timed loop. Its output has the same size each time, so the
// last size times the iterations gives the total bytes.
void BM_WriteTasksCompact(benchmark::State& state) {
  auto snap = make_snapshot(10000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::to_json(snap);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTasksCompact)->Unit(benchmark::kMillisecond);

// Indentation adds bytes to the same tasks, so compare time per iteration with the compact run,
// not bytes per second.
void BM_WriteTasksPretty(benchmark::State& state) {
  auto snap = make_snapshot(10000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::to_json_pretty(snap);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTasksPretty)->Unit(benchmark::kMillisecond);

// Parses the indented form, which is also how `build_home` writes its snapshot file.
void BM_ReadTasks(benchmark::State& state) {
  const std::string text = json::to_json_pretty(make_snapshot(10000));
  for (auto _ : state) {
    auto snap = json::from_json<ControlStateSnapshot>(text);
    if (!snap || snap->tasks.size() != 10000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTasks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::gateway
