/*
 * Answers null from each factory without looking at the scope, so a caller has to test the pointer
 * before it asks the tool for a name or schema or runs it. No state is kept, and the order of
 * calls makes no difference.
 */
#include "gateway/src/chat/knowledge_tools.hpp"

namespace qv::gateway::chat {

// Placeholders until these tools land.
std::shared_ptr<const tools::Tool> make_create_note_tool(const ChatToolScope&) { return nullptr; }
std::shared_ptr<const tools::Tool> make_record_lesson_tool(const ChatToolScope&) { return nullptr; }
std::shared_ptr<const tools::Tool> make_recall_recent_tool(const ChatToolScope&) { return nullptr; }
std::shared_ptr<const tools::Tool> make_review_today_tool(const ChatToolScope&) { return nullptr; }
std::shared_ptr<const tools::Tool> make_list_heartbeats_tool(const ChatToolScope&) { return nullptr; }
std::shared_ptr<const tools::Tool> make_manage_heartbeat_tool(const ChatToolScope&) { return nullptr; }
std::shared_ptr<const tools::Tool> make_save_note_to_desktop_tool(const ChatToolScope&) { return nullptr; }
std::shared_ptr<const tools::Tool> make_create_folder_tool(const ChatToolScope&) { return nullptr; }
std::shared_ptr<const tools::Tool> make_write_local_file_tool(const ChatToolScope&) { return nullptr; }

}  // namespace qv::gateway::chat
