// The chat conversations' store on each database engine: exchanges read back in the order they
// were said after a reopen, each owner's conversations apart from every other owner's, the most
// recently active first, paged.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/store/chat_transcript_store.hpp"
#include "gateway/tests/support/engine_store_test.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::store_chat_transcripts_test {
namespace {

using qv::test::run_coro;

// Runs ChatTranscriptStore through append_exchange, list and find on a database supplied by the
// fixture's base class. The first test writes under three owners, drops the store, reopens the
// database and reads everything back through a new store. The second fills one owner with five
// conversations and walks the edges of paging and of title length. Both call init_schema before
// anything else on a store, since it prepares the tables that the other calls use.
class ChatTranscriptStoreTest : public test::EngineStoreTest {};

// kAda and kBert share a workspace, while kAda and kAdaElsewhere share a name. A store that
// matched on only one half of the owner would mix two of them up and fail below.
const ChatOwner kAda{"w1", "ada"};
const ChatOwner kBert{"w1", "bert"};
const ChatOwner kAdaElsewhere{"w2", "ada"};

std::vector<std::string> ids_of(const ChatConversationPage& page) {
  std::vector<std::string> out;
  for (const auto& c : page.items) out.push_back(c.id);
  return out;
}

TEST_P(ChatTranscriptStoreTest, ExchangesReadBackInOrderAndOnlyToTheirOwner) {
  {
    ChatTranscriptStore store(db_);
    ASSERT_TRUE(run_coro(store.init_schema()));
    // The leading spaces and the second line are there for the title: it is expected as "first",
    // trimmed and cut at the line break, while the turn itself must come back with its spaces and
    // newline intact.
    ASSERT_TRUE(run_coro(store.append_exchange(kAda, "s1", std::nullopt, "  first\nsecond line", "one",
                                               "2026-03-01T10:00:00Z")));
    ASSERT_TRUE(run_coro(
        store.append_exchange(kAda, "s2", std::string("e-desk"), "other", "two", "2026-03-01T10:01:00Z")));
    // This second exchange moves s1 ahead of s2 in the listing: s1 was created first, but its last
    // activity is now 10:02 against 10:01.
    ASSERT_TRUE(
        run_coro(store.append_exchange(kAda, "s1", std::nullopt, "again", "three", "2026-03-01T10:02:00Z")));
    // Bert reuses the id s1, so a conversation id is unique only within its owner.
    ASSERT_TRUE(
        run_coro(store.append_exchange(kBert, "s1", std::nullopt, "bert's", "four", "2026-03-01T10:03:00Z")));
  }
  // The first store has gone out of scope, and the next one is built on db_ after the reopen, so
  // what is read below has to come from the database.
  reopen();
  ChatTranscriptStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));

  auto page = run_coro(store.list(kAda, 50, 0));
  ASSERT_TRUE(page) << page.error().joined();
  EXPECT_EQ(page->total, 2u);
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(page->items[0].title, "first");
  // Turns count messages, not exchanges: two exchanges of one user and one assistant message make
  // 4.
  EXPECT_EQ(page->items[0].turns, 4);
  EXPECT_EQ(page->items[0].created_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(page->items[0].updated_at, "2026-03-01T10:02:00Z");
  EXPECT_EQ(page->items[1].entity_id, std::optional<std::string>("e-desk"));

  auto s1 = run_coro(store.find(kAda, "s1"));
  ASSERT_TRUE(s1 && *s1);
  std::vector<std::pair<std::string, std::string>> said;
  for (const auto& t : (*s1)->turns) said.emplace_back(t.role, t.content);
  EXPECT_EQ(said, (std::vector<std::pair<std::string, std::string>>{{"user", "  first\nsecond line"},
                                                                    {"assistant", "one"},
                                                                    {"user", "again"},
                                                                    {"assistant", "three"}}));

  auto bert = run_coro(store.find(kBert, "s1"));
  ASSERT_TRUE(bert && *bert);
  EXPECT_EQ((*bert)->turns.size(), 2u);
  // Someone else's conversation and one that does not exist look the same to the caller: a
  // successful result holding nothing, not an error.
  for (const auto& [owner, id] :
       std::vector<std::pair<ChatOwner, std::string>>{{kBert, "s2"}, {kAdaElsewhere, "s1"}, {kAda, "s3"}}) {
    auto none = run_coro(store.find(owner, id));
    ASSERT_TRUE(none) << none.error().joined();
    EXPECT_FALSE(*none) << owner.workspace_id << "/" << owner.owner << "/" << id;
  }
  auto elsewhere = run_coro(store.list(kAdaElsewhere, 50, 0));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->total, 0u);
}

TEST_P(ChatTranscriptStoreTest, PagesAndTitlesHoldAtTheirBounds) {
  ChatTranscriptStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  // 81 characters of two bytes each: the title keeps 80 of them whole, then an ellipsis.
  std::string long_message;
  for (int i = 0; i < 81; ++i) long_message += "\xC3\xA9";
  for (int i = 0; i < 5; ++i) {
    // The minute follows i, so c4 is the most recent and the listing runs c4 down to c0. The
    // single digit keeps the timestamp well formed only while i stays below 10.
    const std::string at = "2026-03-01T10:0" + std::to_string(i) + ":00Z";
    ASSERT_TRUE(
        run_coro(store.append_exchange(kAda, "c" + std::to_string(i), std::nullopt, long_message, "ok", at)));
  }
  struct Case {
    uint64_t limit, offset;
    std::vector<std::string> ids;
  };
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  // The total stays 5 whatever the page holds. A limit of 0 gives an empty page rather than
  // everything, and an offset of 5 is just past the last item. The kHuge cases do not fit a signed
  // 64-bit integer, and kHuge plus an offset of 1 would wrap to 0, yet the page must still hold
  // the remaining four.
  for (const Case& c : std::vector<Case>{{2, 0, {"c4", "c3"}},
                                         {2, 4, {"c0"}},
                                         {0, 0, {}},
                                         {2, 5, {}},
                                         {kHuge, 1, {"c3", "c2", "c1", "c0"}},
                                         {2, kHuge, {}}}) {
    auto page = run_coro(store.list(kAda, c.limit, c.offset));
    ASSERT_TRUE(page) << page.error().joined();
    EXPECT_EQ(page->total, 5u);
    EXPECT_EQ(ids_of(*page), c.ids) << c.limit << " " << c.offset;
  }
  auto one = run_coro(store.list(kAda, 1, 0));
  ASSERT_TRUE(one && !one->items.empty());
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "\xC3\xA9";
  // The ellipsis comes on top of the 80 kept characters, so this title is 81 characters, or 163
  // bytes: 80 times 2, plus 3.
  EXPECT_EQ(one->items[0].title, expected + "\xE2\x80\xA6");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatTranscriptStoreTest, qv::test::database_engines(),
                         qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway::store_chat_transcripts_test
