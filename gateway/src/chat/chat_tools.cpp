#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

// Placeholder until the tool set lands: a turn gets no tools.
std::vector<std::shared_ptr<const tools::Tool>> build_workspace_tools(const ChatToolScope&) { return {}; }

tools::ToolResult tool_ok(const Json& value) { return tools::ToolResult{"", value.dump(), false}; }

tools::ToolResult tool_err(std::string_view message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = std::string(message);
  return tools::ToolResult{"", out.dump(), true};
}

std::optional<ChatAction> tool_effect_from_output(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace qv::gateway::chat
