#pragma once
// The sandbox plug-ins run in. A host keeps compiled modules by plug-in name; every call builds a
// fresh instance with a memory limit, a fuel budget and three host functions ("env" `host_log`,
// `host_read_file`, `host_http_request`), writes the JSON arguments at offset 0 of the plug-in's
// memory and reads its output block back. Nothing of a plug-in's state outlives a call.
//
// Calls are synchronous and occupy the calling thread until the plug-in ends (its fuel bounds
// that): callers run them on a blocking pool, never on a request thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "plugins/http_request.hpp"

namespace qv::plugins {

namespace runtime {
class CompiledModule;
}

struct WasmHostConfig {
  size_t max_memory_bytes = 64 * 1024 * 1024;  // largest size of an instance's memory
  uint64_t fuel = 10'000'000;                  // budget of each call
  bool allow_read_file = false;                // `host_read_file` reads files (else answers -1)
  // `host_http_request` makes requests (else answers -1), for the plug-ins whose manifest asks for
  // it (PluginGrants); every connection passes the outgoing address guard of `http`.
  bool allow_http_request = false;
  PluginHttpSettings http{};
};

// What one plug-in's manifest asks the host for, on top of the host's own switches.
struct PluginGrants {
  bool http_request = false;  // the manifest lists the "http" permission
};

// The largest output, and the largest file content handed to a plug-in; longer ones are cut.
inline constexpr size_t kPluginOutputCap = 1'048'576;

class WasmHost {
 public:
  // A host with no plug-ins loaded.
  static Result<std::shared_ptr<WasmHost>> create(WasmHostConfig config);

  explicit WasmHost(WasmHostConfig config);
  ~WasmHost();
  WasmHost(const WasmHost&) = delete;
  WasmHost& operator=(const WasmHost&) = delete;

  // Compiles `bytes` and keeps the module under `name` with its grants, replacing one kept before.
  // On failure ("compile WebAssembly module", caused by the engine's message) nothing changes.
  Status load_plugin_bytes(const std::string& name, std::string_view bytes, PluginGrants grants = {});

  // Runs one call of the plug-in `name` with `args` (JSON text) and answers its output bytes.
  // Errors: "plugin not loaded: <name>", "plugin missing export: plugin_init" (or plugin_execute),
  // "plugin_init returned <n>", "plugin has no memory", "plugin memory too small for args", a host
  // function's failure ("no memory", "read file failed", the request errors of http_request.hpp),
  // or the engine's text for a failed instantiation, a trap, exhausted fuel, a refused memory
  // growth or an out-of-bounds access.
  // Outputs longer than kPluginOutputCap are cut to it. Safe to call from many threads at once.
  Result<std::string> call_plugin(std::string_view name, std::string_view args) const;

  const WasmHostConfig& config() const { return config_; }

 private:
  struct LoadedPlugin {
    std::shared_ptr<const runtime::CompiledModule> module;
    PluginGrants grants;
  };

  WasmHostConfig config_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, LoadedPlugin, std::less<>> loaded_plugins_;
};

}  // namespace qv::plugins
