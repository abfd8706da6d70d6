#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "plugins/wasm_host.hpp"
#include "testing/log_capture.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"

namespace qv::plugins {
namespace {

std::string fixture(const std::string& name) {
  auto bytes = read_file((qv::test::plugin_fixtures_dir() / (name + ".wasm")).string());
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? *bytes : std::string();
}

std::shared_ptr<WasmHost> host_with(const std::string& plugin, WasmHostConfig config = {}) {
  auto host = WasmHost::create(config);
  EXPECT_TRUE(host.has_value());
  auto loaded = (*host)->load_plugin_bytes(plugin, fixture(plugin));
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().joined());
  return *host;
}

std::string error_of(const Result<std::string>& r) { return r ? "<ok: " + r->substr(0, 40) + ">" : r.error().message(); }

TEST(WasmHost, EchoesArgumentsBack) {
  auto host = host_with("echo");
  for (std::string args : {std::string(R"({"input":{"text":"héllo"}})"), std::string("{}"), std::string(),
                           std::string(30'000, 'a')}) {
    auto out = host->call_plugin("echo", args);
    ASSERT_TRUE(out.has_value()) << error_of(out);
    EXPECT_EQ(*out, args);
  }
}

TEST(WasmHost, EmptyResultIsNoOutput) {
  auto out = host_with("empty")->call_plugin("empty", "{}");
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_EQ(*out, "");
}

TEST(WasmHost, CallFailuresNameTheirCause) {
  struct Case {
    std::string plugin;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"init_seven", "{}", "plugin_init returned 7"},
      {"no_init", "{}", "plugin missing export: plugin_init"},
      {"no_execute", "{}", "plugin missing export: plugin_execute"},
      {"no_memory", "{}", "plugin has no memory"},
      {"echo", std::string(70'000, 'a'), "plugin memory too small for args"},
      {"log_no_memory", "{}", "no memory"},
      {"bad_output", "{}", "out of bounds memory access"},
  };
  for (const Case& c : cases) {
    auto out = host_with(c.plugin)->call_plugin(c.plugin, c.args);
    EXPECT_EQ(error_of(out), c.error) << c.plugin;
  }
}

TEST(WasmHost, UnknownPluginAndUnknownImportFail) {
  auto host = host_with("unknown_import");
  EXPECT_EQ(error_of(host->call_plugin("echo", "{}")), "plugin not loaded: echo");
  EXPECT_NE(error_of(host->call_plugin("unknown_import", "{}")).find("unknown import"), std::string::npos);
}

TEST(WasmHost, BytesThatAreNoModuleChangeNothing) {
  auto host = host_with("echo");
  auto loaded = host->load_plugin_bytes("echo", "not wasm");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "compile WebAssembly module");
  EXPECT_EQ(host->call_plugin("echo", "hi").value_or(""), "hi");  // the earlier module stays
}

TEST(WasmHost, FuelEndsEndlessCode) {
  for (std::string plugin : {"spin", "spin_start", "recurse"}) {
    auto out = host_with(plugin, {.fuel = 200'000})->call_plugin(plugin, "{}");
    const std::string error = error_of(out);
    // The recursion may hit the interpreter's call depth before the fuel runs out; either ends it.
    if (plugin == "recurse" && error.find("call stack exhausted") != std::string::npos) continue;
    EXPECT_EQ(error, "all fuel consumed by WebAssembly") << plugin;
  }
}

TEST(WasmHost, FuelIsEnoughForOrdinaryWorkAndRenewedEachCall) {
  auto host = host_with("echo", {.fuel = 200});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host->call_plugin("echo", "x").value_or("failed"), "x");
}

TEST(WasmHost, MemoryLimitTrapsGrowthAndRefusesLargeInstances) {
  EXPECT_EQ(error_of(host_with("grow")->call_plugin("grow", "{}")),
            "memory growth beyond the limit of 67108864 bytes refused");
  auto roomy = host_with("grow", {.max_memory_bytes = 256 * 1024 * 1024});
  EXPECT_EQ(roomy->call_plugin("grow", "{}").value_or("failed"), "");
  EXPECT_NE(error_of(host_with("big_memory")->call_plugin("big_memory", "{}")).find("exceeds the limit"),
            std::string::npos);
}

TEST(WasmHost, OutputIsCutAtTheCap) {
  auto out = host_with("big_output")->call_plugin("big_output", "{}");
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_EQ(out->size(), kPluginOutputCap);
  EXPECT_EQ(*out, std::string(kPluginOutputCap, 'x'));
}

TEST(WasmHost, CallsShareNoState) {
  auto host = host_with("counter");
  EXPECT_EQ(host->call_plugin("counter", "{}").value_or(""), "11");
  EXPECT_EQ(host->call_plugin("counter", "{}").value_or(""), "11");
}

TEST(WasmHost, FileReadingAndHttpAreRefusedWhenOff) {
  test::TempDir dir;
  const std::string path = dir.write("secret.txt", "top secret");
  auto host = host_with("host_calls");
  EXPECT_EQ(host->call_plugin("host_calls", "f" + path).value_or(""), "-1");
  EXPECT_EQ(host->call_plugin("host_calls", R"(h{"url":"http://127.0.0.1:9/"})").value_or(""), "-1");
}

TEST(WasmHost, FileReadingWhenOn) {
  test::TempDir dir;
  const std::string small = dir.write("small.txt", "plug-in data");
  const std::string big = dir.write("big.txt", std::string(3 * 1024 * 1024, 'b'));
  auto host = host_with("host_calls", {.allow_read_file = true});
  EXPECT_EQ(host->call_plugin("host_calls", "f" + small).value_or(""), "plug-in data");
  // 1 MiB kept, which a one-page memory cannot hold.
  EXPECT_EQ(host->call_plugin("host_calls", "f" + big).value_or(""), "-1");
  EXPECT_EQ(error_of(host->call_plugin("host_calls", "f" + dir.path().string() + "/missing")), "read file failed");
  EXPECT_EQ(error_of(host->call_plugin("host_calls", "f" + dir.path().string())), "read file failed");
}

TEST(WasmHost, HttpStaysRefusedWithoutAnAddressGuard) {
  auto host = host_with("host_calls", {.allow_http_request = true});
  EXPECT_EQ(host->call_plugin("host_calls", R"(h{"url":"http://127.0.0.1:9/"})").value_or(""), "-1");
}

TEST(WasmHost, PluginLogLinesKeepTheirLevelAsAField) {
  test::LogCapture log("quorvessan_world_plugins::host", spdlog::level::info, "%l %v");
  auto host = host_with("host_calls");
  ASSERT_TRUE(host->call_plugin("host_calls", "l3careful").has_value());
  ASSERT_TRUE(host->call_plugin("host_calls", "l9boom").has_value());
  const std::string text = log.text();
  EXPECT_NE(text.find("info plugin_log level=warn msg=careful"), std::string::npos) << text;
  EXPECT_NE(text.find("info plugin_log level=error msg=boom"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::plugins
