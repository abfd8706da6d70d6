// The cost of one child-process run through the helper: start, drain, reap; and the throughput of
// draining a large output.

#include <benchmark/benchmark.h>

#include "common/process.hpp"

namespace {

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    qv::ProcessOptions o;
    o.program = "/bin/true";
    auto r = qv::run_process_blocking(std::move(o));
    if (!r || !r->success()) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

void BM_DrainLargeOutput(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    qv::ProcessOptions o;
    o.program = "head";
    o.args = {"-c", std::to_string(bytes), "/dev/zero"};
    auto r = qv::run_process_blocking(std::move(o));
    if (!r || r->out.size() != bytes) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DrainLargeOutput)->Arg(200 * 1024)->Arg(8 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
