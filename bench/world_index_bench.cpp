// Finding a record of the world by its id, and the capture inbox under writes, at a year (1×) and
// ten years (10×) of records, in process: what a request pays beside its frame and its answer.
//
//   TaskById/<tasks>          the newest task by its id through the list's index (`read_at`)
//   TaskByIdWalk/<tasks>      the same by a walk of the list, as a look-up by id did before the index
//   TaskChange/<tasks>        the newest task changed in place through the index (`write_noted_at`),
//                             the index following the change
//   TaskAppend/<tasks>        a task appended (`write_noted`), the index following it
//   InboxUnderWrites/<captures>/<kept>  one new capture, then the inbox's first page of 50: with the
//                             kept index following the write (kept 1), or derived again (kept 0), as
//                             it was before
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/guarded.hpp"
#include "gateway/src/capture/capture_review.hpp"
#include "gateway/src/state/raw_capture.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {
namespace {

std::string id_of(size_t n) {
  return fmt::format("{:08x}-4b1d-4c2e-9f3a-{:012x}", n * 2654435761u % 0xffffffffu, n);
}

std::vector<Task> tasks_of(size_t count) {
  std::vector<Task> tasks(count);
  for (size_t i = 0; i < count; ++i) {
    tasks[i].id = id_of(i);
    tasks[i].title = "Task";
    tasks[i].created_at = "2026-01-01T00:00:00Z";
  }
  return tasks;
}

void BM_TaskById(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  Guarded<std::vector<Task>> list(tasks_of(count));
  const std::string wanted = id_of(count - 1);
  for (auto _ : state) {
    auto found = list.read_at(wanted, [](const std::vector<Task>& tasks, size_t at) {
      return at == Guarded<std::vector<Task>>::npos ? std::optional<Task>() : std::optional<Task>(tasks[at]);
    });
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_TaskById)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_TaskByIdWalk(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  Guarded<std::vector<Task>> list(tasks_of(count));
  const std::string wanted = id_of(count - 1);
  for (auto _ : state) {
    auto found = list.read([&](const std::vector<Task>& tasks) -> std::optional<Task> {
      for (const auto& t : tasks) {
        if (t.id == wanted) return t;
      }
      return std::nullopt;
    });
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_TaskByIdWalk)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_TaskChange(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  Guarded<std::vector<Task>> list(tasks_of(count));
  const std::string wanted = id_of(count - 1);
  uint8_t progress = 0;
  for (auto _ : state) {
    list.write_noted_at(wanted, [&](std::vector<Task>& tasks, ListEdits& edits, size_t at) {
      edits.changed(at);
      tasks[at].progress = ++progress;
    });
  }
}
BENCHMARK(BM_TaskChange)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// One task created (appended with its write noted, the index following it), the list holding room
// to grow as a start leaves it.
void BM_TaskAppend(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<Task> tasks = tasks_of(count);
  tasks.reserve(count + count / 4 + 64);
  Guarded<std::vector<Task>> list(std::move(tasks));
  size_t n = count;
  Task made;
  made.title = "Task";
  for (auto _ : state) {
    made.id = id_of(n++);
    list.write_noted([&](std::vector<Task>& all, ListEdits&) { all.push_back(made); });
  }
}
BENCHMARK(BM_TaskAppend)->Arg(100'000)->Arg(1'000'000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

std::string stamp_of(size_t n) {
  return fmt::format("2026-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", 1 + n / 2'592'000 % 12, 1 + n / 86'400 % 28,
                     n / 3600 % 24, n / 60 % 60, n % 60);
}

void BM_InboxUnderWrites(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const bool kept = state.range(1) != 0;
  std::vector<RawCapture> start(count);
  for (size_t i = 0; i < count; ++i) {
    start[i].id = id_of(i);
    start[i].workspace_id = "default";
    if (i % 3 == 0) start[i].entity_id = "entity-" + std::to_string(i % 40);
    start[i].created_at = stamp_of(i);
  }
  Guarded<std::vector<RawCapture>> list(std::move(start));
  capture::CaptureListCache cache;
  // The index as the listing before the first write left it.
  list.read_versioned([&](const std::vector<RawCapture>& captures, unsigned long long version) {
    cache.get(version, [&](const capture::CaptureListIndex*) { return capture::CaptureListIndex(captures); });
  });
  size_t next = count;
  for (auto _ : state) {
    list.write_noted([&](std::vector<RawCapture>& captures, ListEdits&) {
      RawCapture c;
      c.id = id_of(next);
      c.workspace_id = "default";
      c.created_at = stamp_of(next++);
      captures.push_back(std::move(c));
    });
    list.read_journaled(
        [&](const std::vector<RawCapture>& captures, unsigned long long version, const ListJournal& journal) {
          auto build = [&](const capture::CaptureListIndex*) { return capture::CaptureListIndex(captures); };
          const auto index =
              cache.get(version, build, [&](capture::CaptureListIndex& index, unsigned long long at) {
                return kept && index.follow(captures, at, journal);
              });
          const auto admitted =
              index->admit(captures, [](const RawCapture& c) { return c.workspace_id == "default"; });
          std::vector<RawCapture> page;
          for (uint32_t at : index->page(admitted, 0, 50)) page.push_back(captures[at]);
          benchmark::DoNotOptimize(page);
        });
  }
}
BENCHMARK(BM_InboxUnderWrites)
    ->Args({20'000, 1})
    ->Args({200'000, 1})
    ->Args({20'000, 0})
    ->Args({200'000, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::gateway
