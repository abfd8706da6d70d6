/*
 * Installs small plug-ins into a temporary folder, registers them and runs the resulting tools, to
 * fix which plug-ins load, which are skipped and how failures reach the caller. Test modules come
 * from the fixtures folder and pass through `install`, which lays out the manifest and module as
 * registration expects them. A faulty module costs only its own plug-in, while a manifest that
 * cannot be parsed fails the whole registration. The last tests go through the sandboxed entry
 * point, which makes the host itself from a configuration.
 */
#include "tools/wasm_plugin_tool.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"

namespace qv::tools {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return read_file((qv::test::plugin_fixtures_dir() / (name + ".wasm")).string()).value();
}

// `extra` is pasted in just before the closing brace, so it must start with a comma, as in
// `,"sha256":null`. Neither argument is escaped, so both must already be valid inside JSON.
std::string manifest(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name +
         R"(","version":"1.0.0","description":"d","wasm_url":"https://example.invalid/p.wasm")" + extra + "}";
}

// One installed plug-in: `folder`/manifest.json and, when `module` is given, `folder`/plugin.wasm.
void install(const fs::path& dir, const std::string& folder, const std::string& manifest_text,
             const std::string& module = "") {
  // A failed ASSERT leaves only this function, not the test that called it, and it compiles here
  // only because the function returns void.
  fs::create_directories(dir / folder);
  ASSERT_TRUE(write_file_atomic(dir / folder / "manifest.json", manifest_text).has_value());
  if (!module.empty()) {
    ASSERT_TRUE(write_file_atomic(dir / folder / "plugin.wasm", module).has_value());
  }
}

std::shared_ptr<plugins::WasmHost> new_host() {
  return plugins::WasmHost::create({}).value();
}

// Each test gets its own folder, a pool with one thread and an empty registry. Members are
// destroyed in reverse order, so the registry and its tools go before the pool they were given;
// keep `registry` declared after `pool`.
class WasmPluginToolTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  boost::asio::thread_pool pool{1};
  ToolRegistry registry;
};

TEST_F(WasmPluginToolTest, TwoPluginsInAFolderGiveTwoTools) {
  install(dir.path(), "echo", manifest("echo"), fixture("echo"));
  install(dir.path(), "empty", manifest("empty"), fixture("empty"));
  auto added = registry.register_plugins_from_dir(new_host(), dir.path(), pool);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 2u);
  ASSERT_EQ(registry.size(), 2u);

  const Tool* echo = registry.get("echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->description(), "WASM plugin (run plugin_execute with JSON arguments)");
  EXPECT_EQ(
      echo->parameters_schema().dump(),
      R"({"type":"object","properties":{"input":{"type":"object","description":"JSON object passed to the plugin"}}})");
  // The whole arguments object goes in, not only `input`.
  Json args = Json::parse(R"({"input":{"q":"héllo"},"_policy":{"x":1}})");
  auto result = test::run_coro(echo->execute(args));
  ASSERT_TRUE(result.has_value());
  // The echo module answers with its input, so equality with the dumped arguments shows that
  // `_policy` and the non-ASCII letter both arrived unchanged.
  EXPECT_EQ(*result, (ToolResult{"", args.dump(), false}));

  auto empty = test::run_coro(registry.get("empty")->execute(Json::object()));
  // Empty output is a valid answer and is not flagged as an error.
  EXPECT_EQ(*empty, (ToolResult{"", "", false}));
}

TEST_F(WasmPluginToolTest, PluginFailureIsAnErrorFlaggedResult) {
  auto host = new_host();
  // Loading succeeds although this module's init step fails: the 7 shows up only when the tool is
  // called, as an error-flagged result.
  ASSERT_TRUE(host->load_plugin_bytes("init_seven", fixture("init_seven")).has_value());
  WasmPluginTool tool({"init_seven", host}, pool);
  EXPECT_EQ(*test::run_coro(tool.execute(Json::object())), (ToolResult{"", "plugin_init returned 7", true}));
  // A tool can be built for a name the host never loaded; the lookup fails at the call and is
  // again a result, not a failed call.
  WasmPluginTool missing({"nowhere", host}, pool);
  EXPECT_EQ(*test::run_coro(missing.execute(Json::object())),
            (ToolResult{"", "plugin not loaded: nowhere", true}));
}

TEST_F(WasmPluginToolTest, Sha256IsCheckedBeforeLoading) {
  const std::string echo = fixture("echo");
  std::string upper = sha256_hex(echo);
  // The digest is put in capitals to show that the comparison ignores the case of hex digits. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Three cases around one module: a digest of the right length that does not match, the right
  // digest in capitals, and a null digest, which counts as none given. Only the first is skipped,
  // hence the count of 2.
  install(dir.path(), "tampered", manifest("tampered", R"(,"sha256":")" + std::string(64, '0') + "\""), echo);
  install(dir.path(), "pinned", manifest("pinned", R"(,"sha256":")" + upper + "\""), echo);
  install(dir.path(), "unpinned", manifest("unpinned", R"(,"sha256":null)"), echo);
  test::LogCapture log("quorvessan_world_tools");
  auto added = registry.register_plugins_from_dir(new_host(), dir.path(), pool);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(registry.get("tampered"), nullptr);
  EXPECT_NE(registry.get("pinned"), nullptr);
  EXPECT_NE(registry.get("unpinned"), nullptr);
  EXPECT_EQ(log.find("skip plugin tampered: sha256 mismatch: "), 0) << log.text();
}

TEST_F(WasmPluginToolTest, ManifestsCannotLeadOutsideTheFolder) {
  test::TempDir outside;
  install(outside.path(), "evil", manifest("evil"), fixture("echo"));
  const fs::path plugins = dir.path() / "plugins";
  // Four ways out of the folder: a parent name, an absolute path as name, a module that is a
  // symlink, and a name that leads through a symlinked folder.
  install(plugins, "dots", manifest(".."));
  install(plugins, "slash", manifest(outside.path().string() + "/evil"));
  install(plugins, "linked", manifest("linked"));
  fs::create_symlink(outside.path() / "evil" / "plugin.wasm", plugins / "linked" / "plugin.wasm");
  // The folder's name differs from the name in its manifest on purpose: a module path built from
  // the manifest's name would pass through the `folder_link` symlink made next.
  install(plugins, "folder_link_manifest", manifest("folder_link"));
  fs::create_directory_symlink(outside.path() / "evil", plugins / "folder_link");
  ASSERT_TRUE(
      write_file_atomic(dir.path() / "plugin.wasm", fixture("echo")).has_value());  // what ".." would reach

  test::LogCapture log("quorvessan_world_tools");
  auto added = registry.register_plugins_from_dir(new_host(), plugins, pool);
  ASSERT_TRUE(added.has_value()) << added.error().joined();
  // Such plug-ins are skipped one by one, so registration still succeeds and reports 0 added.
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_NE(log.find("skip plugin linked: plugin.wasm lies outside the plug-ins folder"), -1) << log.text();
}

TEST_F(WasmPluginToolTest, BadModulesAreSkippedOthersLoad) {
  install(dir.path(), "broken", manifest("broken"), "this is not WebAssembly");
  install(dir.path(), "nomodule", manifest("nomodule"));
  install(dir.path(), "echo", manifest("echo"), fixture("echo"));
  test::LogCapture log("quorvessan_world_tools");
  auto added = registry.register_plugins_from_dir(new_host(), dir.path(), pool);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 1u);
  EXPECT_NE(registry.get("echo"), nullptr);
  // One line for two skipped plug-ins: a folder without a module is passed over silently, and only
  // the module that does not compile is logged.
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(log.lines()[0], "skip plugin broken: compile WebAssembly module");
}

TEST_F(WasmPluginToolTest, OnlyAPluginWhoseManifestAsksForHttpMakesRequests) {
  // The reply repeats the request target, so "pong /ping" below proves that the plug-in's own URL
  // reached the server.
  test::FakeHttpServer server([](const test::FakeRequest& r) {
    return test::FakeResponse{200, "text/plain", "pong " + r.target};
  });
  install(dir.path(), "asks", manifest("asks", R"(,"permissions":["http"])"), fixture("fetch"));
  // Permission names are matched exactly, so "HTTP" in capitals grants nothing even though the
  // host configuration allows requests.
  install(dir.path(), "silent", manifest("silent", R"(,"permissions":["HTTP","net"])"), fixture("fetch"));
  // The test switch of the outgoing guard: the one fake server passes, nothing else local does.
  plugins::WasmHostConfig sandbox{.allow_http_request = true};
  sandbox.http.address_guard.allowed_endpoints = {{"127.0.0.1", server.port()}};
  auto added = register_sandboxed_plugins(registry, sandbox, dir.path(), pool);
  // There are two layers to check before the count: the outer result says whether the host was
  // made, the inner one whether the plug-ins could be listed.
  ASSERT_TRUE(added && *added && **added == 2u);
  // The plug-in sends its whole arguments object as the request.
  const Json args = {{"url", server.base_url() + "/ping"}};
  auto asked = test::run_coro(registry.get("asks")->execute(args));
  ASSERT_TRUE(asked.has_value());
  EXPECT_FALSE(asked->is_error) << asked->output;
  const Json answer = Json::parse(asked->output);
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], "pong /ping");
  auto silent = test::run_coro(registry.get("silent")->execute(args));
  // Without the permission the module gets a refusal it can handle and answers "-1" as ordinary
  // output, so `is_error` stays false. The request count of 1 shows that nothing was sent.
  EXPECT_EQ(*silent, (ToolResult{"", "-1", false}));
  EXPECT_EQ(server.requests().size(), 1u);
  // A refused address is the call's error, as the tool reports a plug-in's trap.
  auto refused = test::run_coro(registry.get("asks")->execute(Json{{"url", "http://127.0.0.1:9/"}}));
  EXPECT_TRUE(refused->is_error);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(refused->output.rfind("http request failed: connecting to the address 127.0.0.1", 0), 0u)
      << refused->output;
}

TEST_F(WasmPluginToolTest, SandboxedRegistrationReportsAnUnreadableFolderApart) {
  // 67,108,864 bytes is 64 * 1,048,576, or 64 MiB, which makes 1024 WebAssembly pages of 64 KiB.
  const plugins::WasmHostConfig sandbox{.max_memory_bytes = 67'108'864,
                                        .fuel = 10'000'000,
                                        .allow_read_file = false,
                                        .allow_http_request = false};
  install(dir.path(), "echo", manifest("echo"), fixture("echo"));
  // This manifest is valid JSON but lacks the other fields. That stops the listing as a whole, so
  // the good "echo" beside it is not registered either and the registry stays empty.
  install(dir.path(), "bad", R"({"name":"bad"})");
  auto unreadable = register_sandboxed_plugins(registry, sandbox, dir.path(), pool);
  ASSERT_TRUE(unreadable.has_value()) << "the host itself was made";
  ASSERT_FALSE(unreadable->has_value());
  EXPECT_NE(unreadable->error().joined().find("parse manifest.json"), std::string::npos);
  EXPECT_EQ(registry.size(), 0u);

  // A failed registration leaves nothing behind, so the same registry can be filled once the bad
  // folder is gone.
  fs::remove_all(dir.path() / "bad");
  auto added = register_sandboxed_plugins(registry, sandbox, dir.path(), pool);
  ASSERT_TRUE(added.has_value() && added->has_value());
  EXPECT_EQ(**added, 1u);
}

}  // namespace
}  // namespace qv::tools
