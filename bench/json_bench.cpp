// Reading free-form JSON objects with many distinct keys: the time must grow linearly with the size.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/json/record.hpp"

namespace qv::json {
namespace {

void BM_ReadObjectWithManyKeys(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += fmt::format("{}\"key-{}\":{}", i ? "," : "", i, i);
  text += "}";
  for (auto _ : state) {
    auto v = from_json<Json>(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(keys);
}
BENCHMARK(BM_ReadObjectWithManyKeys)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

}  // namespace
}  // namespace qv::json
