#pragma once
// set_reminder: a task of kind "reminder" whose metadata carries the time the reminder loop fires it.

#include <memory>

#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

std::shared_ptr<const tools::Tool> make_set_reminder_tool(const ChatToolScope& scope);

}  // namespace qv::gateway::chat
