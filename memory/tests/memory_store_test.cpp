/*
 * Checks the SQL memory store for messages, sessions and vector memories, running the same test
 * bodies on each database engine, plus the vector index on its own. The fixture works out one
 * database address per test, and every store opened in that test uses it, so closing a store and
 * opening another shows what was persisted. Some tests reach through the store to its database to
 * plant bad values or failing triggers that the store's own methods would not write. A test is
 * skipped, with the reason, when its engine offers no address.
 */
#include "memory/memory_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "memory/vector_index.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::memory {
namespace {

using qv::test::run_coro;
namespace fs = std::filesystem;

using qv::test::TempDir;

// The memory store on each engine: a file in a temporary folder, a schema on the run's server.
class MemoryStoreOnEngine : public ::testing::TestWithParam<std::string> {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so bodies can rely on url_ being
  // set.
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), tmp.path(), &why);
    if (!url) GTEST_SKIP() << why;
    // Trailing slashes are dropped before the database is opened.
    url_ = *url + (GetParam() == qv::test::kSqliteEngine ? "//" : "");
  }
  // Opens a new store on the test's one address; a second call therefore sees what an earlier
  // store wrote. The check is an EXPECT because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  std::shared_ptr<SqlMemoryStore> open_store() {
    auto store = run_coro(SqlMemoryStore::connect(url_, pools.io()));
    EXPECT_TRUE(store) << store.error().joined();
    return *store;
  }

  // Members are destroyed in reverse order, so the temporary folder goes before the pools. Stores
  // are locals of the test body and are released before either.
  BlockingPools pools;
  TempDir tmp;
  std::string url_;
};

// A 1536-component vector pointing mostly along axis `axis`, tilted towards axis 0 by `tilt`.
std::vector<float> unit_ish(size_t axis, float tilt) {
  // The result is not scaled to length 1. For axis 0 the two parts add up in one component:
  // unit_ish(0, 0.0f) is exactly the first axis, and unit_ish(2, 1.0f) has a 1 at both 0 and 2.
  std::vector<float> v(1536, 0.0f);
  v[axis] = 1.0f;
  v[0] += tilt;
  return v;
}

TEST(MemoryStore, EndpointDropsTrailingSlashesAndRpcButNotTheScheme) {
  struct Case {
    const char* url;
    const char* endpoint;
  };
  for (const Case& c :
       {Case{"mem://", "mem://"}, Case{"mem://x/", "mem://x"}, Case{"memory", "memory"},
        Case{"surrealkv://~/db//", "surrealkv://~/db"}, Case{"ws://host:8000/rpc", "ws://host:8000"},
        Case{"ws://host:8000/rpc/", "ws://host:8000"}, Case{"postgres://h/db", "postgres://h/db"}}) {
    EXPECT_EQ(memory_endpoint(c.url), c.endpoint) << c.url;
  }
}

TEST(MemoryStore, AnEmptyMemAddressOpensAnInMemoryDatabase) {
  BlockingPools pools;
  auto store = run_coro(SqlMemoryStore::connect("mem://", pools.io()));
  ASSERT_TRUE(store) << store.error().joined();
}

// The limit selects from the newest end, but the result reads forward in time: of c1 to c5, a
// limit of 3 gives c3, c4, c5.
TEST_P(MemoryStoreOnEngine, NewestMessagesComeBackOldestFirst) {
  auto store = open_store();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(run_coro(store->save_message("m" + std::to_string(i), "s1", i % 2 ? "user" : "assistant",
                                             "c" + std::to_string(i))));
  }
  // Saved last and in another session, so it would turn up among the newest rows if the session
  // filter were lost.
  ASSERT_TRUE(run_coro(store->save_message("other", "s2", "user", "x")));
  EXPECT_EQ(*run_coro(store->get_session_history("s1", 3)), (std::vector<std::string>{"c3", "c4", "c5"}));
  auto pairs = *run_coro(store->get_session_messages("s1", 3));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"user", "c3"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"user", "c5"}));
  // Saving an id again replaces the row.
  ASSERT_TRUE(run_coro(store->save_message("m5", "s1", "user", "c5b")));
  // The replaced m5 keeps its place as the newest message, and the next count is still 5, so no
  // second row was added.
  EXPECT_EQ(run_coro(store->get_session_history("s1", 1))->back(), "c5b");
  EXPECT_EQ(run_coro(store->get_session_history("s1", 100))->size(), 5u);
  ASSERT_TRUE(run_coro(store->delete_session("s1")));
  EXPECT_TRUE(run_coro(store->get_session_history("s1", 10))->empty());
  EXPECT_TRUE(run_coro(store->get_session_history("none", 10))->empty());
}

// A session goes in with an entity scope, a scope id and a reason, and comes back with the
// principal scope, an empty id and no reason. Those three fields do not survive the round trip;
// the id and times do.
TEST_P(MemoryStoreOnEngine, SessionsReadBackWithPrincipalScopeAndTolerateBadTimes) {
  auto store = open_store();
  Session s;
  s.id = "6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6d";
  s.agent_id = "a";
  s.peer_id = "p";
  s.scope_type = ScopeType::Entity;
  s.scope_id = "e1";
  s.resolution_reason = "why";
  // The offset and the half second are deliberate: this is 08:00:00.5 UTC, and the equality check
  // on created_at fails if either is lost in storage.
  const auto created = parse_rfc3339("2025-03-01T10:00:00.5+02:00");
  const auto active = parse_rfc3339("2025-03-01T11:00:00Z");
  ASSERT_TRUE(created && active);
  s.created_at = *created;
  s.last_active = *active;
  ASSERT_TRUE(run_coro(store->upsert_session(s)));
  auto listed = run_coro(store->list_sessions());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& back = listed->at(0);
  EXPECT_EQ(back.id, s.id);
  EXPECT_EQ(back.scope_type, ScopeType::Principal);
  EXPECT_EQ(back.scope_id, "");
  EXPECT_FALSE(back.resolution_reason);
  EXPECT_EQ(back.created_at, s.created_at);
  auto db = store->database();
  // Written past the store, as its typed fields cannot hold such values. One unreadable row must
  // not make the whole listing fail: the bad time reads back as something later than last_active,
  // and the unknown channel as Web.
  ASSERT_TRUE(run_coro(db->execute("UPDATE sessions SET created_at = 'yesterday', channel = 'WEB-ish'")));
  listed = run_coro(store->list_sessions());
  ASSERT_TRUE(listed);
  EXPECT_GT(listed->at(0).created_at, s.last_active);
  EXPECT_EQ(listed->at(0).channel, ChannelKind::Web);
  // The session stays listed after its messages are deleted.
  ASSERT_TRUE(run_coro(store->delete_session(s.id)));
  EXPECT_EQ(run_coro(store->list_sessions())->size(), 1u);
}

// Covers ranking, separation by agent and rebuilding. The inner block releases the first store
// before the second is opened, so the later results cannot come from the first one's memory.
TEST_P(MemoryStoreOnEngine, NearestFirstOverTheAgentsVectorsAlsoAfterReopen) {
  {
    auto store = open_store();
    ASSERT_TRUE(run_coro(store->save_memory("agent", "far", unit_ish(3, 0.1f))));
    ASSERT_TRUE(run_coro(store->save_memory("agent", "near", unit_ish(0, 0.0f))));
    ASSERT_TRUE(run_coro(store->save_memory("agent", "middle", unit_ish(2, 1.0f))));
    // A memory without a vector is never ranked but still counts in the recent list, hence three
    // hits against four recent entries.
    ASSERT_TRUE(run_coro(store->save_memory("agent", "no vector", std::nullopt)));
    // Has the same vector as "near", so it would tie for first place if the search crossed agents.
    ASSERT_TRUE(run_coro(store->save_memory("other", "other agent", unit_ish(0, 0.0f))));
    auto hits = run_coro(store->search_memories_semantic("agent", unit_ish(0, 0.0f), 10));
    ASSERT_TRUE(hits);
    // Measured from the query along axis 0, near is at distance 0, middle at 1 and far at about
    // 1.35; ranking by angle gives the same order. They were saved in a different order, so
    // insertion order cannot pass.
    EXPECT_EQ(*hits, (std::vector<std::string>{"near", "middle", "far"}));
    // A limit of zero and an empty query vector both give an empty result, not an error.
    EXPECT_EQ(*run_coro(store->search_memories_semantic("agent", unit_ish(0, 0.0f), 0)),
              std::vector<std::string>{});
    EXPECT_EQ(*run_coro(store->search_memories_semantic("agent", {}, 5)), std::vector<std::string>{});
    auto recent = *run_coro(store->list_recent_memories("agent", 10));
    EXPECT_EQ(recent.front(), "no vector");
    EXPECT_EQ(recent.size(), 4u);
  }
  auto store = open_store();  // the index is rebuilt from the table
  EXPECT_EQ(*run_coro(store->search_memories_semantic("agent", unit_ish(0, 0.0f), 2)),
            (std::vector<std::string>{"near", "middle"}));
  // Deletion must reach the index as well as the table, so both the search and the list are
  // checked. The other agent keeps its row, and deleting for an agent with no rows succeeds.
  ASSERT_TRUE(run_coro(store->delete_memories_for_agent("agent")));
  EXPECT_TRUE(run_coro(store->search_memories_semantic("agent", unit_ish(0, 0.0f), 2))->empty());
  EXPECT_TRUE(run_coro(store->list_recent_memories("agent", 2))->empty());
  EXPECT_EQ(run_coro(store->list_recent_memories("other", 2))->size(), 1u);
  EXPECT_TRUE(run_coro(store->delete_memories_for_agent("nobody")));
}

// Triggers make the database itself refuse each DELETE. They fire on deletes alone, so the saves
// below still work, and the returned error must hold both the store's context and the trigger's
// word.
TEST_P(MemoryStoreOnEngine, DeleteStatementErrorsAreReturned) {
  auto store = open_store();
  auto db = store->database();
  for (const auto& [name, table] : {std::pair{"refuse", "memories"}, std::pair{"refuse_m", "messages"}}) {
    for (const auto& sql :
         qv::test::refusing_trigger(GetParam(), name, "DELETE", table, "1 = 1", "refused")) {
      ASSERT_TRUE(run_coro(db->execute(sql)));
    }
  }
  ASSERT_TRUE(run_coro(store->save_memory("a", "x", std::nullopt)));
  ASSERT_TRUE(run_coro(store->save_message("m", "s", "user", "x")));
  auto s = run_coro(store->delete_memories_for_agent("a"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("delete memories for a"), std::string::npos);
  EXPECT_NE(s.error().message().find("refused"), std::string::npos);
  EXPECT_FALSE(run_coro(store->delete_session("s")));
}

// The two indexes receive the same 200 vectors and differ in the constructor's number: 200 is
// below 100000 and above 8. A stored vector is its own nearest neighbour, so v17 must lead in
// both. Beyond first place the graph's ranking is not compared with the exact one.
TEST(VectorIndex, GraphAndExactRankingAgreeOnTheNearest) {
  VectorIndex exact(100000), graph(8);
  // The fixed seed makes runs repeatable with a given standard library.
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> vs(200, std::vector<float>(64));
  for (size_t i = 0; i < vs.size(); ++i) {
    for (auto& x : vs[i]) x = nd(rng);
    exact.add("g", "v" + std::to_string(i), vs[i]);
    graph.add("g", "v" + std::to_string(i), vs[i]);
  }
  // A copy of v0 under another group; the size check for "g" must stay at 200.
  graph.add("h", "elsewhere", vs[0]);
  auto a = exact.nearest("g", vs[17], 5);
  auto b = graph.nearest("g", vs[17], 5);
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(a[0].id, "v17");
  EXPECT_EQ(b[0].id, "v17");
  EXPECT_NEAR(b[0].distance, 0.0f, 1e-5);
  for (size_t i = 1; i < 5; ++i) EXPECT_LE(a[i - 1].distance, a[i].distance);
  EXPECT_EQ(graph.size("g"), 200u);
  EXPECT_TRUE(graph.nearest("g", std::vector<float>(3, 1.0f), 5).empty());  // other dimension
}

// Runs every TEST_P above once per engine; the plain TEST cases run once.
INSTANTIATE_TEST_SUITE_P(Engines, MemoryStoreOnEngine, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::memory
