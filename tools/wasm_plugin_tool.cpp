/*
 * Finds installed WebAssembly plug-ins, loads their modules into one shared host and puts a tool
 * in front of each one that loads. Registration lists the manifests, checks each module on disk,
 * loads it under the manifest's name and only then adds a tool with that name and a hold on the
 * host. A later call turns the tool's arguments into text and has the host run the plug-in by name
 * on the thread pool.
 */
#include "tools/wasm_plugin_tool.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "plugins/registry.hpp"

namespace qv::tools {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& tools_log() {
  static const auto log = qv::logger("quorvessan_world_tools");
  return log;
}

// A manifest name stands for one folder inside the plug-ins folder and nothing else.
bool is_folder_name(std::string_view name) {
  // An empty name or "." would address the plug-ins folder itself, and ".." its parent.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The expected digest may use either letter case, but the actual one must already be lower case:
// "AB" matches "ab", while "ab" against "AB" fails.
bool same_digest(std::string_view expected, std::string_view actual_lower_hex) {
  if (expected.size() != actual_lower_hex.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(expected[i])) != actual_lower_hex[i]) return false;
  }
  return true;
}

// The module of one plug-in, ready to load; none when the plug-in has no module file (skipped
// silently). Errors skip the plug-in with a warning.
Result<std::optional<std::string>> read_module(const fs::path& dir, const plugins::PluginManifest& manifest) {
  if (!is_folder_name(manifest.name)) return std::nullopt;
  const fs::path module_path = dir / manifest.name / "plugin.wasm";
  std::error_code ec;
  if (!fs::is_regular_file(module_path, ec)) return std::nullopt;
  // A link (of the folder or of the file) may not lead the host out of the plug-ins folder.
  const fs::path real_dir = fs::canonical(dir, ec);
  // A successful second lookup would clear the first one's error, so it runs only when the folder
  // itself resolved.
  const fs::path real_module = ec ? fs::path() : fs::canonical(module_path, ec);
  // Compares whole path components, not characters: a module in /srv/plugins-old does not count as
  // inside /srv/plugins, though the text begins alike. After a failed lookup the folder's path may
  // be empty and would match trivially, so the error code is tested as well.
  const auto [end, _] =
      std::mismatch(real_dir.begin(), real_dir.end(), real_module.begin(), real_module.end());
  if (ec || end != real_dir.end())
    return fail("plugin.wasm lies outside the plug-ins folder: {}", module_path.string());
  auto bytes = read_file(module_path);
  if (!bytes)
    return fail(
        Error(bytes.error().error().message()).context(fmt::format("read wasm: {}", module_path.string())));
  // The digest covers the very bytes that are returned for loading, not a second read of the file.
  // A manifest without a digest skips this check.
  if (manifest.sha256 && !same_digest(*manifest.sha256, sha256_hex(*bytes))) {
    return fail("sha256 mismatch: {}", module_path.string());
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

// The pool is held by reference and must outlive the tool.
WasmPluginTool::WasmPluginTool(WasmPluginToolConfig config, boost::asio::thread_pool& pool)
    : config_(std::move(config)), pool_(pool) {}

std::string WasmPluginTool::description() const {
  return "WASM plugin (run plugin_execute with JSON arguments)";
}

// The arguments are not unwrapped later: a call with {"input":{"a":1}} hands the plug-in that
// whole object, not {"a":1}. Nothing is listed as required, so "input" may be left out.
Json WasmPluginTool::parameters_schema() const {
  Json input = Json::object();
  input["type"] = "object";
  input["description"] = "JSON object passed to the plugin";
  Json properties = Json::object();
  properties["input"] = std::move(input);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  return schema;
}

boost::asio::awaitable<Result<ToolResult>> WasmPluginTool::execute(Json arguments) const {
  std::string args;
  try {
    // Invalid UTF-8 in a string is replaced here; the strict handler would throw instead.
    args = arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    args = "{}";
  }
  // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto job = [host = config_.host, name = config_.plugin_name, args = std::move(args)]() {
    // The job owns the arguments and its own copies of the name and the host pointer, so it reads
    // nothing from the tool while on the other thread.
    return host->call_plugin(name, args);
  };
  auto output = co_await run_blocking(pool_, std::move(job));
  if (!output) co_return ToolResult{.tool_call_id = {}, .output = output.error().message(), .is_error = true};
  co_return ToolResult{.tool_call_id = {}, .output = lossy_utf8(*output), .is_error = false};
}

// One bad plug-in costs only itself: it is logged and the loop goes on. The only error returned
// comes from the listing, before anything is registered.
Result<size_t> ToolRegistry::register_plugins_from_dir(const std::shared_ptr<plugins::WasmHost>& host,
                                                       const fs::path& dir, boost::asio::thread_pool& pool) {
  auto manifests = plugins::PluginRegistry(dir).list_installed();
  if (!manifests) return fail(std::move(manifests.error()));
  size_t added = 0;
  for (const plugins::PluginManifest& manifest : *manifests) {
    auto bytes = read_module(dir, manifest);
    Status loaded;
    // Three outcomes: an error joins the load failures in the warning below, no module moves on
    // silently, and bytes go to the host.
    if (!bytes) {
      loaded = fail(std::move(bytes.error()));
    } else if (!*bytes) {
      continue;
    } else {
      loaded = host->load_plugin_bytes(
          manifest.name, **bytes,
          plugins::PluginGrants{.http_request = plugins::manifest_allows_http(manifest)});
    }
    if (!loaded) {
      tools_log()->warn("skip plugin {}: {}", manifest.name, loaded.error().message());
      continue;
    }
    register_tool(std::make_unique<WasmPluginTool>(WasmPluginToolConfig{manifest.name, host}, pool));
    ++added;
  }
  return added;
}

Result<Result<size_t>> register_sandboxed_plugins(ToolRegistry& registry,
                                                  const plugins::WasmHostConfig& config, const fs::path& dir,
                                                  boost::asio::thread_pool& pool) {
  auto host = plugins::WasmHost::create(config);
  if (!host) return fail(std::move(host.error()));
  // A listing error travels inside a successful outer result, so a caller must test both layers
  // before reading the count.
  return registry.register_plugins_from_dir(*host, dir, pool);
}

}  // namespace qv::tools
