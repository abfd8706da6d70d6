// The cost of one plug-in call: a fresh instance, plugin_init and an empty plugin_execute, directly
// on the host and through the tool (which adds the hop to the blocking pool and back).

#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>

#include "common/allocator.hpp"
#include "common/files.hpp"
#include "plugins/wasm_host.hpp"
#include "testing/run_coro.hpp"
#include "testing/source_root.hpp"
#include "tools/wasm_plugin_tool.hpp"

namespace {

// Measured with the allocator settings the gateway runs with.
const bool kAllocatorTuned = (qv::tune_allocator_for_server(), true);

std::shared_ptr<qv::plugins::WasmHost> empty_plugin_host() {
  auto host = qv::plugins::WasmHost::create({}).value();
  auto bytes = qv::read_file((qv::test::plugin_fixtures_dir() / "empty.wasm").string());
  if (!bytes || !host->load_plugin_bytes("empty", *bytes)) return nullptr;
  return host;
}

void BM_CallEmptyExport(benchmark::State& state) {
  auto host = empty_plugin_host();
  if (!host) return state.SkipWithError("cannot load the plug-in");
  for (auto _ : state) {
    auto out = host->call_plugin("empty", R"({"input":{}})");
    if (!out) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_CallEmptyExport)->Unit(benchmark::kMicrosecond);

void BM_ToolCallEmptyExport(benchmark::State& state) {
  auto host = empty_plugin_host();
  if (!host) return state.SkipWithError("cannot load the plug-in");
  boost::asio::thread_pool pool(1);
  qv::tools::WasmPluginTool tool({"empty", host}, pool);
  const qv::Json args = qv::Json::parse(R"({"input":{}})");
  for (auto _ : state) {
    auto out = qv::test::run_coro(tool.execute(args));
    if (!out || out->is_error) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_ToolCallEmptyExport)->Unit(benchmark::kMicrosecond);

}  // namespace
