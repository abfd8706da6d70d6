#pragma once
// create_mission: a mission of one visible entity, optionally driven toward a definition of done,
// planned into starter tasks before the tool answers.

#include <memory>

#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

std::shared_ptr<const tools::Tool> make_create_mission_tool(const ChatToolScope& scope);

}  // namespace qv::gateway::chat
