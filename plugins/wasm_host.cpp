/*
 * Compiles plug-ins into modules kept by name and runs single calls on them with the host
 * functions they may use. Loading compiles first and then stores the module with its grants under
 * an exclusive lock. A call copies that entry under a shared lock, releases it, builds a new list
 * of host functions from the configuration and the grants, and hands everything to the runtime.
 * The host functions reach the plug-in only through its memory: they read their arguments there
 * and answer with the offset of a block they wrote, or -1.
 */
#include "plugins/wasm_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "plugins/wasm_runtime.hpp"

namespace qv::plugins {

namespace {

const std::shared_ptr<spdlog::logger>& host_log() {
  static const auto log = qv::logger("quorvessan_world_plugins::host");
  return log;
}

std::string_view level_name(int32_t level) {
  switch (level) {
    case 0:
      return "trace";
    case 1:
      return "debug";
    case 2:
      return "info";
    case 3:
      return "warn";
    default:
      return "error";
  }
}

// An outcome with ok false: the runtime ends the plug-in's call with this text, unlike a -1
// result, which the plug-in receives and can handle.
runtime::HostOutcome trap(std::string error) {
  return {false, 0, std::move(error)};
}

// At most `cap` bytes of a regular file. Anything else (a folder, a pipe that would block the call)
// fails.
bool read_capped(const std::string& path, size_t cap, std::string& out) {
  // O_NONBLOCK keeps the open itself from waiting on a pipe with no writer. The type check below
  // uses the open descriptor, so it concerns the very file that is then read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.clear();
  char buffer[65536];
  // One read may return less than asked, so the loop runs until end of file or the cap. Each
  // request is limited to the room left, so `out` never exceeds `cap`; the rest of a longer file
  // is dropped without an error.
  while (out.size() < cap) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// All three names are always offered with the same parameter counts, because an import without a
// match fails the whole call. A function that is switched off is replaced by one that answers -1.
std::vector<runtime::HostFunction> host_functions(const WasmHostConfig& config, const PluginGrants& grants) {
  std::vector<runtime::HostFunction> fns;
  fns.push_back({"host_log", 3, false, [](runtime::Memory* memory, const std::vector<int32_t>& args) {
                   if (memory == nullptr) return trap("no memory");
                   std::string text;
                   if (!memory->read(args[1], args[2], text)) return trap(runtime::kOutOfBoundsAccess);
                   // The plug-in's level is a field of the line, not the line's level: a plug-in
                   // cannot raise its own lines to warnings or errors.
                   host_log()->info("plugin_log level={} msg={}", level_name(args[0]), lossy_utf8(text));
                   return runtime::HostOutcome{};
                 }});
  if (config.allow_read_file) {
    fns.push_back({"host_read_file", 2, true, [](runtime::Memory* memory, const std::vector<int32_t>& args) {
                     if (memory == nullptr) return trap("no memory");
                     std::string path;
                     if (!memory->read(args[0], args[1], path)) return trap(runtime::kOutOfBoundsAccess);
                     std::string content;
                     if (!read_capped(lossy_utf8(path), kPluginOutputCap, content))
                       return trap("read file failed");
                     // The answer is the block's offset, or -1 if the block does not fit, which
                     // the plug-in cannot tell from a switched-off function.
                     return runtime::HostOutcome{true, memory->write_block(content), {}};
                   }});
  } else {
    fns.push_back({"host_read_file", 2, true, [](runtime::Memory*, const std::vector<int32_t>&) {
                     return runtime::HostOutcome{true, -1, {}};
                   }});
  }
  // The host's switch, the plug-in's own grant and a client are all required; lacking one gives
  // the -1 version.
  if (config.allow_http_request && grants.http_request && config.http.client) {
    fns.push_back({"host_http_request", 2, true,
                   [client = config.http.client, guard = config.http.address_guard](
                       runtime::Memory* memory, const std::vector<int32_t>& args) {
                     if (memory == nullptr) return trap("no memory");
                     std::string request;
                     if (!memory->read(args[0], args[1], request)) return trap(runtime::kOutOfBoundsAccess);
                     auto answer = perform_plugin_http_request(request, *client, guard);
                     if (!answer) return trap(answer.error().message());
                     return runtime::HostOutcome{true, memory->write_block(*answer), {}};
                   }});
  } else {
    fns.push_back({"host_http_request", 2, true, [](runtime::Memory*, const std::vector<int32_t>&) {
                     return runtime::HostOutcome{true, -1, {}};
                   }});
  }
  return fns;
}

}  // namespace

Result<std::shared_ptr<WasmHost>> WasmHost::create(WasmHostConfig config) {
  return std::make_shared<WasmHost>(std::move(config));
}

WasmHost::WasmHost(WasmHostConfig config) : config_(std::move(config)) {
  // A client of its own only when requests may be made at all: each client keeps a thread.
  if (config_.allow_http_request && !config_.http.client)
    config_.http.client = std::make_shared<HttpClient>();
}

WasmHost::~WasmHost() = default;

Status WasmHost::load_plugin_bytes(const std::string& name, std::string_view bytes, PluginGrants grants) {
  std::string error;
  auto module = runtime::compile(bytes, {config_.max_memory_bytes, config_.fuel}, error);
  if (!module) return fail(Error(error).context("compile WebAssembly module"));
  // Compilation is done before the lock is taken, so calls are not held up by it. A call already
  // running keeps a replaced module alive through its own shared pointer.
  std::unique_lock lock(mutex_);
  loaded_plugins_[name] = LoadedPlugin{std::move(module), grants};
  return {};
}

Result<std::string> WasmHost::call_plugin(std::string_view name, std::string_view args) const {
  LoadedPlugin plugin;
  {
    std::shared_lock lock(mutex_);
    auto it = loaded_plugins_.find(name);
    if (it == loaded_plugins_.end()) return fail("plugin not loaded: {}", name);
    // The copy lets the lock go before the plug-in runs, so a long call does not block loading.
    plugin = it->second;
  }
  runtime::CallOutcome outcome =
      runtime::run(*plugin.module, args, host_functions(config_, plugin.grants), kPluginOutputCap);
  if (!outcome.ok) return fail(std::move(outcome.error));
  return std::move(outcome.output);
}

}  // namespace qv::plugins
