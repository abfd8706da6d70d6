#pragma once
// A WebAssembly plug-in as a tool, and the registration of a folder of installed plug-ins.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "plugins/wasm_host.hpp"
#include "tools/tool.hpp"

namespace qv::tools {

struct WasmPluginToolConfig {
  std::string plugin_name;  // the tool's name and the host's key of the module
  std::shared_ptr<plugins::WasmHost> host;
};

// Runs `plugin_execute` of one loaded plug-in with the whole arguments object as compact JSON. The
// call runs on `pool` (a plug-in occupies its thread until its fuel ends it). Never fails as a call:
// a plug-in failure is an error-flagged result carrying the host's message.
class WasmPluginTool final : public Tool {
 public:
  WasmPluginTool(WasmPluginToolConfig config, boost::asio::thread_pool& pool);

  std::string name() const override { return config_.plugin_name; }
  std::string description() const override;
  Json parameters_schema() const override;
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

 private:
  WasmPluginToolConfig config_;
  boost::asio::thread_pool& pool_;
};

// Makes a host of its own with `config` and registers the plug-ins of `dir` into `registry`. The
// outer error: the host could not be made. The inner one: the folder's plug-ins could not be listed,
// and the registry is as it was; otherwise the number of tools appended.
Result<Result<size_t>> register_sandboxed_plugins(ToolRegistry& registry,
                                                  const plugins::WasmHostConfig& config,
                                                  const std::filesystem::path& dir,
                                                  boost::asio::thread_pool& pool);

}  // namespace qv::tools
