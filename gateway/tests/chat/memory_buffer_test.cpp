// The short memory of chat sessions: bounded buffers, callers kept apart, racing first messages
// sharing one buffer, and a cache that stays bounded.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/chat/memory_buffer.hpp"

namespace qv::gateway {
namespace {

using namespace memory_buffer;

EntitySnapshot snap(std::string id) {
  return EntitySnapshot{std::move(id), "n", "r", "m", {"t"}};
}

TEST(MemoryBuffer, ABufferKeepsItsNewestTurnsUpToItsBound) {
  ShortMemoryBuffer b(snap("e"), 30);
  for (int i = 1; i <= 31; ++i) b.push_turn(i % 2 ? "user" : "assistant", "turn " + std::to_string(i));
  const auto turns = b.turns();
  ASSERT_EQ(turns.size(), 30u);
  EXPECT_EQ(turns.front().content, "turn 2");
  EXPECT_EQ(turns.back().content, "turn 31");
  EXPECT_GT(turns.back().timestamp, 1'600'000'000);

  ShortMemoryBuffer zero(snap("e"), 0);
  zero.push_turn("user", "");
  zero.push_turn("user", "second");
  ASSERT_EQ(zero.turns().size(), 1u);
  EXPECT_EQ(zero.turns()[0].content, "second");
}

TEST(MemoryBuffer, SessionsAreKeptApartByWorkspaceActorAndId) {
  auto cache = create_session_cache();
  const auto mine = session_key("default", "alice", "s1");
  ensure_session(*cache, mine, snap("e1"), 30);
  ensure_session(*cache, mine, snap("other"), 30);  // an existing session keeps its snapshot
  EXPECT_TRUE(push_session_turn(*cache, mine, "user", "hello"));
  EXPECT_EQ(find_session(*cache, mine)->snapshot().id, "e1");

  // The same session id of another actor or workspace is another session, not found here.
  for (const auto& other : {session_key("default", "bob", "s1"), session_key("acme", "alice", "s1"),
                            session_key("default", "alice", "s2")}) {
    EXPECT_EQ(find_session(*cache, other), nullptr);
    EXPECT_FALSE(push_session_turn(*cache, other, "user", "sneaky"));
  }
  ensure_session(*cache, session_key("default", "bob", "s1"), snap("e2"), 30);
  EXPECT_EQ(find_session(*cache, mine)->turns().size(), 1u);
  EXPECT_TRUE(find_session(*cache, session_key("default", "bob", "s1"))->turns().empty());
}

TEST(MemoryBuffer, RacingFirstMessagesShareOneBufferAndLoseNoTurn) {
  auto cache = create_session_cache();
  const auto key = session_key("default", "alice", "new");
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      ensure_session(*cache, key, snap("e" + std::to_string(t)), 30);
      push_session_turn(*cache, key, "user", "from " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(find_session(*cache, key)->turns().size(), static_cast<size_t>(kThreads));
}

TEST(MemoryBuffer, AFullCacheDropsTheLeastRecentlyUsedSessions) {
  auto cache = create_session_cache();
  constexpr size_t kRoom = 16;
  for (size_t i = 0; i < kRoom; ++i)
    ensure_session(*cache, session_key("w", "a", std::to_string(i)), snap(""), 30, kRoom);
  // Session 0 is in use; the others idle: it is used again once the clock the cache reads has moved
  // past their last use.
  const auto others_used = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() <= others_used) {
  }
  push_session_turn(*cache, session_key("w", "a", "0"), "user", "still here");
  for (size_t i = kRoom; i < kRoom * 4; ++i) {
    ensure_session(*cache, session_key("w", "a", std::to_string(i)), snap(""), 30, kRoom);
    push_session_turn(*cache, session_key("w", "a", "0"), "user", "still here");
    const size_t held = cache->read([](const auto& m) { return m.size(); });
    ASSERT_LE(held, kRoom);
    // The session just opened survives its own insertion.
    ASSERT_NE(find_session(*cache, session_key("w", "a", std::to_string(i))), nullptr);
  }
  EXPECT_NE(find_session(*cache, session_key("w", "a", "0")), nullptr);
  EXPECT_EQ(find_session(*cache, session_key("w", "a", "1")), nullptr);
}

}  // namespace
}  // namespace qv::gateway
