#pragma once
// create_entity (through the shared entity creator), update_entity (the durable texts of one visible
// entity) and list_entities (what the turn's workspace can see).

#include <memory>

#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

std::shared_ptr<const tools::Tool> make_create_entity_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_update_entity_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_list_entities_tool(const ChatToolScope& scope);

}  // namespace qv::gateway::chat
