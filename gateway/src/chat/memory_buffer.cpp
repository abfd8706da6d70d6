/*
 * Keeps the latest turns of each chat session in a shared map from session key to buffer.
 * ensure_session opens a session, push_session_turn looks it up and appends, and both lookup and
 * append refresh the last-used time by which eviction picks its victims. The map is reached
 * through the cache's read and write calls, while each buffer guards its turns with its own mutex.
 * Buffers are held by shared_ptr, so one that is evicted stays valid for whoever already holds it.
 */
#include "gateway/src/chat/memory_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qv::gateway {
namespace {

// Eviction compares these values, so they come from the steady clock: a change of the wall clock
// cannot make a busy session look old.
int64_t monotonic_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using SessionMap = std::unordered_map<std::string, std::shared_ptr<ShortMemoryBuffer>>;

// Drops the least recently used sessions other than `keep` until an eighth of the room is free
// again, so a full cache pays for one sort per many new sessions rather than a scan per session.
void evict_least_recent(SessionMap& sessions, const std::string& keep, size_t max_sessions) {
  if (sessions.size() <= max_sessions) return;
  // With max_sessions 4096 the target is 3584. The 4097th session makes drop 513, and 3584 remain.
  // Below 8 the division gives 0, so just the excess goes.
  const size_t target = max_sessions - max_sessions / 8;
  std::vector<std::pair<int64_t, const std::string*>> ages;
  ages.reserve(sessions.size());
  for (const auto& [key, buffer] : sessions) {
    if (key != keep) ages.emplace_back(buffer->last_used(), &key);
  }
  const size_t drop = std::min(ages.size(), sessions.size() - std::max<size_t>(target, 1));
  if (drop == 0) return;
  // Only partitions: the first `drop` entries are the oldest, in no particular order. The return
  // above keeps `drop - 1` from wrapping below zero.
  std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(drop - 1), ages.end());
  // The keys are copied because the pointers in `ages` lead into the map's own entries, and erase
  // would otherwise be handed a reference to the key it destroys.
  std::vector<std::string> victims;
  victims.reserve(drop);
  for (size_t i = 0; i < drop; ++i) victims.push_back(*ages[i].second);
  for (const auto& key : victims) sessions.erase(key);
}

}  // namespace

ShortMemoryBuffer::ShortMemoryBuffer(EntitySnapshot snapshot, size_t max_turns)
    : snapshot_(std::move(snapshot)), max_turns_(max_turns), last_used_(monotonic_now()) {}

void ShortMemoryBuffer::push_turn(std::string role, std::string content) {
  // Built before the lock is taken, so the lock covers only the change to the deque.
  ConversationTurn turn{std::move(role), std::move(content), unix_seconds_now()};
  {
    std::lock_guard lock(mutex_);
    // With a bound of 30, the 31st turn pushes out the first.
    if (!turns_.empty() && turns_.size() >= std::max<size_t>(max_turns_, 1)) turns_.pop_front();
    turns_.push_back(std::move(turn));
  }
  touch();
}

std::vector<ConversationTurn> ShortMemoryBuffer::turns() const {
  std::lock_guard lock(mutex_);
  return {turns_.begin(), turns_.end()};
}

void ShortMemoryBuffer::touch() {
  // Relaxed order is enough because the time stands alone: no other data is published through it.
  last_used_.store(monotonic_now(), std::memory_order_relaxed);
}

namespace memory_buffer {

std::string session_key(std::string_view workspace_id, std::string_view actor, std::string_view session_id) {
  // A NUL byte: header values and JSON-decoded ids may hold almost anything else, but the workspace
  // and the actor never hold NUL, so distinct triples never share a key.
  std::string key;
  key.reserve(workspace_id.size() + actor.size() + session_id.size() + 2);
  key.append(workspace_id).push_back('\0');
  key.append(actor).push_back('\0');
  key.append(session_id);
  return key;
}

std::shared_ptr<ChatSessionCache> create_session_cache() {
  return std::make_shared<ChatSessionCache>();
}

void ensure_session(ChatSessionCache& cache, const std::string& key, EntitySnapshot snapshot,
                    size_t max_turns, size_t max_sessions) {
  // The common case ends here without a write, and the lookup has already refreshed the session.
  // Another caller may insert the key after this check, so try_emplace decides again inside the
  // write.
  if (auto existing = find_session(cache, key)) return;
  auto fresh = std::make_shared<ShortMemoryBuffer>(std::move(snapshot), max_turns);
  cache.write([&](SessionMap& sessions) {
    auto [it, inserted] = sessions.try_emplace(key, std::move(fresh));
    if (!inserted) {
      it->second->touch();
      return;
    }
    evict_least_recent(sessions, key, std::max<size_t>(max_sessions, 1));
  });
}

std::shared_ptr<ShortMemoryBuffer> find_session(const ChatSessionCache& cache, const std::string& key) {
  // The shared_ptr is copied inside the read, so the buffer outlives an eviction that follows.
  auto found = cache.read([&](const SessionMap& sessions) -> std::shared_ptr<ShortMemoryBuffer> {
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  });
  if (found) found->touch();
  return found;
}

bool push_session_turn(const ChatSessionCache& cache, const std::string& key, std::string role,
                       std::string content) {
  auto buffer = find_session(cache, key);
  if (!buffer) return false;
  buffer->push_turn(std::move(role), std::move(content));
  return true;
}

}  // namespace memory_buffer
}  // namespace qv::gateway
