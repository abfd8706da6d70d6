#pragma once
// create_task files a task through the shared creator; update_task completes, cancels, reopens,
// blocks, snoozes or reschedules one task of the turn's workspace (and of its entity, when the chat
// is about one).

#include <memory>

#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

std::shared_ptr<const tools::Tool> make_create_task_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_update_task_tool(const ChatToolScope& scope);

}  // namespace qv::gateway::chat
