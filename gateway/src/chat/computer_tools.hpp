#pragma once
// run_on_computer: queues an action on the user's own machine as an executable task that waits for a
// person's approval, and opens the approval request for it. Nothing runs from here.

#include <memory>

#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

std::shared_ptr<const tools::Tool> make_run_on_computer_tool(const ChatToolScope& scope);

}  // namespace qv::gateway::chat
