// An entity's conversation memory in the real memory store: recall order and limit, blank lines,
// the two lists kept apart, ids taken as they are.
#include <gtest/gtest.h>

#include "gateway/src/world/entity_memory.hpp"
#include "gateway/tests/chat/chat_test_support.hpp"

namespace qv::gateway::entity_memory {
namespace {

using qv::test::run_coro;

// Appends lines to an entity's short list and reads them back through the recall functions, each
// test in a new ChatWorld so that its lists start empty. The short and long lists have separate
// keys, built from the entity id with its case kept.
TEST(EntityMemory, ShortLinesComeBackNewestFirstUpToTheLimit) {
  chat::test::ChatWorld w;
  auto& store = *w.memory_store;
  EXPECT_TRUE(run_coro(recall_entity_short(store, "e1", 20)).empty());
  for (int i = 1; i <= 25; ++i)
    ASSERT_TRUE(run_coro(append_entity_short_line(store, "e1", "line " + std::to_string(i))));
  std::vector<std::string> expected;
  // Of 25 lines the limit of 20 leaves out the oldest five, so the result runs from 25 down to 6.
  for (int i = 25; i >= 6; --i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(run_coro(recall_entity_short(store, "e1", 20)), expected);
  EXPECT_TRUE(run_coro(recall_entity_long(store, "e1", 20)).empty());
  EXPECT_TRUE(run_coro(recall_entity_short(store, "E1", 20)).empty());
}

TEST(EntityMemory, BlankLinesAreNotStoredAndOthersAreStoredAsGiven) {
  chat::test::ChatWorld w;
  auto& store = *w.memory_store;
  // Appending a blank line reports success, so a caller need not check for one first.
  ASSERT_TRUE(run_coro(append_entity_short_line(store, "e1", "   \n\t")));
  EXPECT_TRUE(run_coro(recall_entity_short(store, "e1", 5)).empty());
  ASSERT_TRUE(run_coro(append_entity_short_line(store, "e1", "  padded  ")));
  EXPECT_EQ(run_coro(recall_entity_short(store, "e1", 5)), std::vector<std::string>{"  padded  "});
  EXPECT_EQ(short_key("Ab"), "entity_mem:Ab:short");
  EXPECT_EQ(long_key("Ab"), "entity_mem:Ab:long");
}

}  // namespace
}  // namespace qv::gateway::entity_memory
