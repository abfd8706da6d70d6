#pragma once
// The chat conversations of each account: table `chat_conversations`, one row per conversation of
// one (workspace, owner) with its title and times, and table `chat_transcript_turns`, one row per
// message in the order it was said. Every key starts with the workspace and the owner, so an account
// reads only its own conversations and a session id guessed from another account finds nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

// Whose conversations: the workspace and the signed-in principal.
struct ChatOwner {
  std::string workspace_id;
  std::string owner;
};

struct ChatTranscriptTurn {
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string at;  // RFC 3339
};

struct ChatConversationSummary {
  std::string id;
  std::optional<std::string> entity_id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  int64_t turns = 0;
};

struct ChatConversationPage {
  std::vector<ChatConversationSummary> items;
  uint64_t total = 0;
};

struct ChatConversation {
  ChatConversationSummary summary;
  std::vector<ChatTranscriptTurn> turns;
};

// Where an exchange's commit runs. `Here`: on the asking thread when the writer is idle, for a
// caller with nothing else to do until the exchange is kept (a plain turn's answer waits for it).
// `OnWriter`: on the writer's own thread, for a caller whose thread has work meanwhile (a streamed
// turn's last line, written by the connection's other half).
enum class CommitOn { Here, OnWriter };

// Characters of the first message kept as a conversation's title.
inline constexpr size_t kChatTitleChars = 80;

class ChatTranscriptStore {
 public:
  explicit ChatTranscriptStore(std::shared_ptr<Database> db);

  // Creates both tables and the owner index when missing.
  boost::asio::awaitable<Status> init_schema();
  // Appends the message and the reply as the conversation's next two turns in one transaction,
  // opening the conversation (titled after the message) on its first exchange; `entity_id` is what
  // the conversation is about now; `at` in one fixed-width form, as the list orders by it as text.
  // `also`, when given, runs in the same transaction after the turns: rows of another store on this
  // database that belong to the same exchange are kept in the same commit or not at all.
  // Error: "append chat exchange <id>: <database error>".
  boost::asio::awaitable<Status> append_exchange(ChatOwner owner, std::string conversation_id,
                                                 std::optional<std::string> entity_id, std::string message,
                                                 std::string reply, std::string at,
                                                 CommitOn where = CommitOn::OnWriter,
                                                 std::function<Status(memory::DbConnection&)> also = nullptr);
  // The database the conversations are kept on.
  const memory::Database& database() const { return *db_; }
  // The owner's conversations, the most recently active first, `limit` of them after `offset`, and
  // how many there are. Error: "select chat conversations: <database error>".
  boost::asio::awaitable<Result<ChatConversationPage>> list(ChatOwner owner, uint64_t limit, uint64_t offset);
  // The owner's conversation with every turn, oldest first; none when the owner has no such one.
  // Error: "select chat conversation <id>: <database error>".
  boost::asio::awaitable<Result<std::optional<ChatConversation>>> find(ChatOwner owner,
                                                                       std::string conversation_id);
  // Every owner's conversations that had a turn at or after `since` (in the form `at` takes), with
  // whose each is: what start-up looks at when the mirror's transcripts may lack their last turns.
  // Error: "select chat conversations active since <since>: <database error>".
  boost::asio::awaitable<Result<std::vector<std::pair<ChatOwner, ChatConversationSummary>>>> active_since(
      std::string since);

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway
