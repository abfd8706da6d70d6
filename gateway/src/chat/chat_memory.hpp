#pragma once
// What a chat turn leaves behind about itself: the session's short memory, the session's chat file
// in the workspace mirror, and the exchange in the entity's own conversation memory.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/server/request_context.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/chat_transcript_store.hpp"

namespace qv::gateway {
class ControlState;
}  // namespace qv::gateway

namespace qv::gateway::chat {

// Characters of each side kept in the entity's memory line.
inline constexpr size_t kMemoryMessageChars = 400;
inline constexpr size_t kMemoryReplyChars = 600;

// The first `count` characters (Unicode scalar values) of `text`; shorter texts whole.
std::string_view first_chars(std::string_view text, size_t count);

// "Operator: <message>\nAssistant: <reply>", each side cut to its character budget, nothing trimmed.
std::string entity_memory_line(std::string_view message, std::string_view reply);

// Appends the exchange to the entity's short memory; a failure is logged at debug level only.
boost::asio::awaitable<void> remember_exchange(ServerState state, std::string entity_id, std::string message,
                                               std::string reply);

// Appends one turn to the session's chat file on the world's file pool; failures are logged by the
// mirror and never reach the caller.
boost::asio::awaitable<void> mirror_turn(const ControlState& world, std::string workspace_id,
                                         std::string session_id, std::string role, std::string text,
                                         std::optional<Entity> entity);

// The user's turn and the reply appended to the session's chat file together, on the calling thread:
// the turn answers once they are in the file (a gateway killed right after the answer keeps them), and
// a small append to the page cache costs less than the two thread hand-offs a trip to the file pool
// adds to every turn. Failures are logged by the mirror and never reach the caller.
void mirror_exchange(std::string_view workspace_id, std::string_view session_id, std::string_view message,
                     std::string_view reply, const std::optional<Entity>& entity);

// The same on the world's file pool, for a turn whose answer is already on its way: the streamed
// turn has handed its last line to the writer on this connection, which must not wait for the file.
boost::asio::awaitable<void> mirror_exchange_on_pool(const ControlState& world, std::string workspace_id,
                                                     std::string session_id, std::string message,
                                                     std::string reply, std::optional<Entity> entity);

// Whether `keep_exchange` also files the exchange in the entity's short memory (as remember_exchange).
enum class RememberIn { Conversation, ConversationAndEntity };

// Keeps the exchange in the caller's conversation `session_id` on the gateway, where every tab and
// browser of the account reads it back, and, when asked and the turn is about an entity, in that
// entity's short memory, in the same commit where both live on one database (one flush per turn);
// answered once it is on disk. A failure is logged and answered false. `where`: as
// ChatTranscriptStore::append_exchange.
boost::asio::awaitable<bool> keep_exchange(const ServerState& state, WorkspaceCtx caller,
                                           std::string session_id, std::optional<std::string> entity_id,
                                           std::string message, std::string reply, CommitOn where,
                                           RememberIn remember = RememberIn::Conversation);

}  // namespace qv::gateway::chat
