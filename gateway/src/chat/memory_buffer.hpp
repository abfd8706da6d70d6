#pragma once
// The short memory of chat sessions: for each session the persona it began with and its latest
// turns, in process memory only. Sessions are keyed by (workspace, actor, session id), so one
// caller can never continue — or read into — another caller's session by guessing its id, and the
// cache keeps at most a fixed number of sessions, dropping the least recently used.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

// The persona a chat session is opened with.
struct EntitySnapshot {
  std::string id;  // empty without an entity
  std::string name;
  std::string role;
  std::string mission;
  std::vector<std::string> traits;

  bool operator==(const EntitySnapshot&) const = default;
};

struct ConversationTurn {
  std::string role;  // "user" or "assistant"
  std::string content;
  int64_t timestamp = 0;  // whole seconds since the Unix epoch

  bool operator==(const ConversationTurn&) const = default;
};

class ShortMemoryBuffer {
 public:
  ShortMemoryBuffer(EntitySnapshot snapshot, size_t max_turns);

  // Appends a turn stamped with the current time; a full buffer first drops its oldest turn (a bound
  // of 0 behaves like 1). Safe to call from several turns at once: appends land in the order they
  // take the buffer's lock.
  void push_turn(std::string role, std::string content);

  const EntitySnapshot& snapshot() const { return snapshot_; }
  size_t max_turns() const { return max_turns_; }
  // A copy of the turns, oldest first.
  std::vector<ConversationTurn> turns() const;

  // When a turn last touched the session (monotonic nanoseconds), for the cache's eviction.
  int64_t last_used() const { return last_used_.load(std::memory_order_relaxed); }
  void touch();

 private:
  const EntitySnapshot snapshot_;
  const size_t max_turns_;
  mutable std::mutex mutex_;
  std::deque<ConversationTurn> turns_;
  std::atomic<int64_t> last_used_;
};

namespace memory_buffer {

// Every chat turn opens its session with this bound.
inline constexpr size_t kSessionTurns = 30;
// Sessions the cache keeps before it drops the least recently used.
inline constexpr size_t kMaxSessions = 4096;

// The cache key of a session: the three parts joined by a separator no header or id can carry.
std::string session_key(std::string_view workspace_id, std::string_view actor, std::string_view session_id);

// A new, empty cache.
std::shared_ptr<ChatSessionCache> create_session_cache();

// Inserts a session with `snapshot`, no turns and `max_turns` unless the key is present; an existing
// session keeps its snapshot and turns (the check and the insertion are one step, so two racing
// first messages share one buffer). Beyond `max_sessions` the least recently used sessions are
// dropped, never the one just ensured.
void ensure_session(ChatSessionCache& cache, const std::string& key, EntitySnapshot snapshot,
                    size_t max_turns, size_t max_sessions = kMaxSessions);

// The session's buffer, or null when the cache does not hold it.
std::shared_ptr<ShortMemoryBuffer> find_session(const ChatSessionCache& cache, const std::string& key);

// Appends a turn to the session when the cache holds it; answers whether it did.
bool push_session_turn(const ChatSessionCache& cache, const std::string& key, std::string role,
                       std::string content);

}  // namespace memory_buffer
}  // namespace qv::gateway
