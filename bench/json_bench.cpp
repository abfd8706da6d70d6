// Reading free-form JSON objects with many distinct keys: the time must grow linearly with the size.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/json/record.hpp"
#include "common/json/writer.hpp"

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

// Writing records of short keys and strings, as the list answers are: most of the text is in strings
// of a few to a few tens of bytes.
void BM_WriteShortStrings(benchmark::State& state) {
  const std::vector<std::string> values = {
      "8d3c1f0e-6b2a-4f7d-9c51-0a2e4b6d8f13", "Written task b-7-1234", "General", "pending", "0", "Research"};
  std::string out;
  for (auto _ : state) {
    out.clear();
    JsonWriter w(out);
    w.begin_array();
    for (int i = 0; i < 1000; ++i) {
      w.begin_object();
      for (size_t k = 0; k < values.size(); ++k) {
        w.key(k % 2 ? "task_kind" : "id");
        w.string(values[k]);
      }
      w.end_object();
    }
    w.end_array();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteShortStrings);

}  // namespace
}  // namespace qv::json
