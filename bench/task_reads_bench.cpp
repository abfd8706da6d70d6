// The task list read in-process. Listing: GET /api/tasks?limit=50 through the whole router (bearer
// check, workspace layer, handler, JSON) over a world of 100,000 tasks. Decoding: the task rows of a
// start, 100,000 tasks of a year's home each as its compact JSON, read with one reused reader the
// way the task store reads a batch on one of its threads: per row and in bytes per second.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "bench/router_get.hpp"
#include "bench/scale_home.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"

namespace qv::gateway {
namespace {

// ---- listing, in-process ----

std::shared_ptr<ControlState> task_world(int tasks) {
  ControlStateSnapshot snap;
  const std::string created = format_rfc3339(system_clock()->now());
  for (int i = 0; i < 200; ++i) {
    Entity e;
    e.id = "0b9d6f5e-1c2a-4e8b-9f3d-" + std::to_string(100000000000 + i);
    e.name = "Entity " + std::to_string(i);
    e.owner = i % 10 == 0 ? "other" : "default";
    snap.entities.push_back(std::move(e));
  }
  for (int i = 0; i < tasks; ++i) {
    Task t;
    t.id = "5f0c1d2e-3a4b-4c5d-8e6f-" + std::to_string(100000000000 + i);
    t.title = "Follow up on the supplier quote #" + std::to_string(i);
    t.dept = "General";
    t.roles = {"Operations"};
    t.status = static_cast<TaskStatus>(i % 6);
    t.entity_id = snap.entities[static_cast<size_t>(i % 200)].id;
    t.priority = "medium";
    t.result = "Prompt:\nkeep the supplier informed";
    t.created_at = created;
    snap.tasks.push_back(std::move(t));
  }
  return ControlState::from_snapshot(std::move(snap));
}

void BM_ListTasks(benchmark::State& state) {
  static const Router router = bench::router_for(task_world(100000));
  boost::asio::io_context io;
  for (auto _ : state) {
    Response res = bench::get(router, io, "/api/tasks",
                              state.range(0) == 0 ? "limit=50" : "limit=50&status=failed&offset=1000");
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}
// 0: the first page of everything visible; 1: a filtered page further in.
BENCHMARK(BM_ListTasks)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// ---- decoding the rows of a start ----

void BM_DecodeTaskRows(benchmark::State& state) {
  static const std::vector<std::string> rows = [] {
    scale_home::Sizes sizes;
    sizes.tasks = 100'000;
    sizes.captures = 0;
    sizes.feed = 0;
    scale_home::World w = scale_home::make_world(sizes);
    std::vector<std::string> out;
    out.reserve(w.tasks.size());
    for (const Task& t : w.tasks) out.push_back(json::to_json(t));
    return out;
  }();
  size_t bytes = 0;
  for (const auto& row : rows) bytes += row.size();
  std::vector<Task> tasks;
  json::JsonReader reader({});
  for (auto _ : state) {
    // Each row is read into a task made for it, as the store reads into its answer's new room.
    state.PauseTiming();
    tasks.clear();
    tasks.resize(rows.size());
    state.ResumeTiming();
    for (size_t k = 0; k < rows.size(); ++k) {
      reader.reset(rows[k]);
      if (!json::read(reader, tasks[k]) || !reader.finish()) {
        state.SkipWithError(reader.error().render().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(tasks.data());
  }
  const auto n = static_cast<int64_t>(rows.size());
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["bytes_per_row"] = static_cast<double>(bytes) / static_cast<double>(rows.size());
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(n) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeTaskRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::gateway
