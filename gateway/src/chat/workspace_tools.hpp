#pragma once
// create_workspace: a new workspace (tenant row and mirror folders) for the operator; the chat stays
// in its own workspace.

#include <memory>

#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

std::shared_ptr<const tools::Tool> make_create_workspace_tool(const ChatToolScope& scope);

}  // namespace qv::gateway::chat
