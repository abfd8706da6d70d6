// What the local-file jail costs per write: walking a nested path one folder at a time from the
// root's handle (no link followed), writing beside the target and renaming over it; and a note that
// takes the next free name by exclusive creation.

#include <benchmark/benchmark.h>

#include <string>

#include "gateway/src/ops/local_files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using qv::gateway::LocalFiles;

void BM_WriteNestedFile(benchmark::State& state) {
  qv::test::TempDir tmp;
  LocalFiles jail(tmp.path() / "notes", tmp.path() / "projects");
  if (!jail.ensure_roots()) state.SkipWithError("roots");
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto written = jail.write_file("clients/acme/2025/brief.md", content);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteNestedFile)->Arg(1024)->Arg(1 << 20);

void BM_CreateExistingFolder(benchmark::State& state) {
  qv::test::TempDir tmp;
  LocalFiles jail(tmp.path() / "notes", tmp.path() / "projects");
  if (!jail.ensure_roots()) state.SkipWithError("roots");
  for (auto _ : state) {
    auto made = jail.create_folder("clients/acme/2025/q1");
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_CreateExistingFolder);

// Each note of one title takes the next name; the first hundred names are already taken.
void BM_SaveNoteAfterTakenNames(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    qv::test::TempDir tmp;
    LocalFiles jail(tmp.path() / "notes", tmp.path() / "projects");
    if (!jail.ensure_roots()) state.SkipWithError("roots");
    for (int i = 0; i < 100; ++i) (void)jail.save_note("Weekly plan", "text");
    state.ResumeTiming();
    auto saved = jail.save_note("Weekly plan", "text");
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_SaveNoteAfterTakenNames)->Iterations(50);

}  // namespace
