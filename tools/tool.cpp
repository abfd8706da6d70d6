/*
 * Builds policy refusals, keeps tools in registration order, and turns them into definitions for a
 * model. The registry and the plain-list function read the same three methods of each tool, one
 * giving JSON objects and the other typed values.
 */
#include "tools/tool.hpp"

namespace qv::tools {

Tool::~Tool() = default;

ToolResult policy_denied(std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["type"] = "policy_denied";
  body["code"] = std::string(code);
  body["message"] = std::string(message);
  // An indent of -1 gives compact text. With `replace`, invalid UTF-8 in the message becomes
  // U+FFFD; the default handler would throw.
  return ToolResult{.tool_call_id = {},
                    .output = body.dump(-1, ' ', false, Json::error_handler_t::replace),
                    .is_error = true};
}

void ToolRegistry::register_tool(std::unique_ptr<Tool> tool) {
  // Null is dropped here, so the loops below can use every entry unchecked.
  if (tool) tools_.push_back(std::move(tool));
}

const Tool* ToolRegistry::get(std::string_view name) const {
  for (const auto& tool : tools_) {
    // The pointer stays valid when `tools_` grows, since the vector moves only the owning
    // pointers.
    if (tool->name() == name) return tool.get();
  }
  return nullptr;
}

std::vector<Json> ToolRegistry::list_definitions() const {
  std::vector<Json> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) {
    Json def = Json::object();
    def["name"] = tool->name();
    def["description"] = tool->description();
    def["parameters"] = tool->parameters_schema();
    out.push_back(std::move(def));
  }
  return out;
}

std::vector<llm::ToolDefinition> tool_definitions(const std::vector<std::unique_ptr<Tool>>& tools) {
  std::vector<llm::ToolDefinition> out;
  out.reserve(tools.size());
  // Entries must not be null: this list has not passed through `register_tool`.
  for (const auto& tool : tools) {
    out.push_back(llm::ToolDefinition{tool->name(), tool->description(), tool->parameters_schema()});
  }
  return out;
}

}  // namespace qv::tools
