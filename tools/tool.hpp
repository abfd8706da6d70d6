#pragma once
// The one interface everything an agent can do outside its own text goes through, and the registry
// that holds one agent's (or one run's) tools.
//
// Conventions every tool keeps:
// - `execute` answers an error only when the call cannot be carried out at all: a required argument
//   is absent or of the wrong JSON type ("shell tool missing required `command` string"), or the
//   operating system refuses something the tool cannot do without.
// - Any other failure (time-out, error status, unreadable answer) is a ToolResult with `is_error`.
// - A refusal by policy is `policy_denied(code, message)`. Codes ending in "NEEDS_HUMAN_APPROVAL"
//   mark actions a person may allow; callers recognise them by that text alone.
// - The arguments may carry a `_policy` object added by the host; a tool reads only the keys it
//   declares and treats an unreadable `_policy` as absent.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"
#include "common/result.hpp"
#include "llm/provider.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::plugins {
class WasmHost;
}  // namespace qv::plugins

namespace qv::tools {

struct ToolResult {
  std::string tool_call_id;  // empty from a tool; the caller running a model's call fills it in
  std::string output;        // what the model reads
  bool is_error = false;     // `output` reports a failure or refusal rather than the product

  bool operator==(const ToolResult&) const = default;
};

// Tools are called through a shared reference, possibly by several tasks at once: they keep no
// per-call state in themselves and guard whatever they keep between calls.
class Tool {
 public:
  virtual ~Tool();
  // The fixed identifier the model calls the tool by.
  virtual std::string name() const = 0;
  // One or two sentences for the model.
  virtual std::string description() const = 0;
  // A JSON Schema object of the arguments, built afresh on every call.
  virtual Json parameters_schema() const = 0;
  // Runs one call; see the conventions above for result versus error.
  virtual boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const = 0;
};

// A refusal by policy: `is_error` set, `output` the compact JSON
// {"type":"policy_denied","code":<code>,"message":<message>}.
ToolResult policy_denied(std::string_view code, std::string_view message);

// Tools in registration order. Filled by one task while an agent is assembled, then shared
// read-only (no locks) with every task that uses it.
class ToolRegistry {
 public:
  // Appends the tool; a name already present is accepted again.
  void register_tool(std::unique_ptr<Tool> tool);

  // The first registered tool whose name equals `name` byte for byte; null when none. The pointer
  // lives as long as the registry.
  const Tool* get(std::string_view name) const;

  // One object per tool in registration order, with exactly the keys "name", "description",
  // "parameters" in that order.
  std::vector<Json> list_definitions() const;

  // How many tools are registered.
  size_t size() const { return tools_.size(); }

  // Appends one WasmPluginTool per installed plug-in of `dir` (tools/wasm_plugin_tool.hpp) whose
  // module loads into `host`; their calls run on `pool`. Answers how many were appended. Fails, with
  // nothing appended, only when the plug-ins cannot be listed.
  Result<size_t> register_plugins_from_dir(const std::shared_ptr<plugins::WasmHost>& host,
                                           const std::filesystem::path& dir, boost::asio::thread_pool& pool);

 private:
  std::vector<std::unique_ptr<Tool>> tools_;
};

// Definitions for a plain list of tools (no registry), in list order.
std::vector<llm::ToolDefinition> tool_definitions(const std::vector<std::unique_ptr<Tool>>& tools);

}  // namespace qv::tools
