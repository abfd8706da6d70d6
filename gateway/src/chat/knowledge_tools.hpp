#pragma once
// The chat tools that keep and recall knowledge (notes, lessons, recent work, today's review), look
// after heartbeats, and write files on this computer. Each answers null while it cannot be offered.

#include <memory>

#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway::chat {

std::shared_ptr<const tools::Tool> make_create_note_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_record_lesson_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_recall_recent_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_review_today_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_list_heartbeats_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_manage_heartbeat_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_save_note_to_desktop_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_create_folder_tool(const ChatToolScope& scope);
std::shared_ptr<const tools::Tool> make_write_local_file_tool(const ChatToolScope& scope);

}  // namespace qv::gateway::chat
