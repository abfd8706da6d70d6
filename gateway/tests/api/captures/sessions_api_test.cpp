/*
 * Calls the session listing and message routes in-process over a real memory store and compares
 * each answer with what was written to that store. The fixture opens the database, puts the store
 * into the server state, registers the routes on the router and guards them with the access check.
 * Tests write through the store and read through the router, as the operator unless they name
 * another caller. The last test drops the tables, which shows what is refused before the store is
 * read and how a store failure reaches the caller and the log.
 */
#include <gtest/gtest.h>

#include "gateway/src/server/access.hpp"

#include <fmt/format.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/api/captures/sessions_api.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "gateway/tests/world/state_feed_support.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;
using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

// Sessions and messages in the real memory store over a private database.
class SessionsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *memory::open_database("memory", pools_.io());
    store_ = *run_coro(memory::SqlMemoryStore::open(db_));
    state_.memory = store_;
    api::ApiRouter api(router_);
    register_sessions_routes(api, state_);
    router_.guard(std::string(kAccessLayer), access_check(state_));
  }

  // Every session gets the same creation and activity time, so time alone cannot order them. A
  // failed write ends only this helper: the ASSERT records the failure and the calling test goes
  // on.
  void add_session(std::string id, std::string agent) {
    Session s;
    s.id = std::move(id);
    s.agent_id = std::move(agent);
    s.peer_id = "peer";
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
    s.created_at = *parse_rfc3339("2026-03-01T12:00:00+00:00");
    s.last_active = s.created_at;
    ASSERT_TRUE(run_coro(store_->upsert_session(s)));
  }

  Response get(const std::string& target, const AuthContext& caller = operator_caller()) {
    return call(router_, caller, "GET", target);
  }

  // Members are destroyed from the last to the first, so the pools, whose io pool the database was
  // opened on, outlive the router, the state, the store and the database.
  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<memory::SqlMemoryStore> store_;
  ServerState state_;
  Router router_;
};

TEST_F(SessionsApiTest, PagesFollowTheStoreOrderAfterTheAgentFilter) {
  // 120 sessions: 80 of agent a1, 20 of A1, 20 with an empty agent id.
  for (int i = 0; i < 120; ++i)
    add_session(fmt::format("s{:03}", i), i % 6 == 0 ? "" : i % 6 == 1 ? "A1" : "a1");
  // The expected order is read from the store, since the sessions tie on their times and the test
  // should not assume how ties are broken.
  const auto stored = *run_coro(store_->list_sessions());
  // No agent means no filter, while an empty agent keeps only the sessions whose agent id is
  // empty: 120 against 20 here.
  auto ids_of = [&](const std::optional<std::string>& agent) {
    std::vector<std::string> out;
    for (const auto& s : stored) {
      if (!agent || s.agent_id == *agent) out.push_back(s.id);
    }
    return out;
  };

  // The limit and offset are the values the page reports, after defaults and the cap; begin and
  // end are the slice of the filtered store order that it must hold.
  struct Case {
    std::string query;
    std::optional<std::string> agent;
    uint64_t total, limit, offset;
    size_t begin, end;
    bool has_more;
  };
  // A limit of 1000 is reported as 200, and one of 0 gives no items yet still says there are more.
  // Offset 70 plus 50 reaches 120 exactly, so nothing follows. The largest 64-bit offset would
  // wrap if the limit were simply added to it, and must give an empty page. In "a1+" the plus
  // decodes to a space, so it does not match a1.
  const Case cases[] = {
      {"", std::nullopt, 120, 50, 0, 0, 50, true},
      {"?limit=1000", std::nullopt, 120, 200, 0, 0, 120, false},
      {"?limit=0", std::nullopt, 120, 0, 0, 0, 0, true},
      {"?offset=50", std::nullopt, 120, 50, 50, 50, 100, true},
      {"?offset=70", std::nullopt, 120, 50, 70, 70, 120, false},
      {"?offset=100", std::nullopt, 120, 50, 100, 100, 120, false},
      {"?offset=120", std::nullopt, 120, 50, 120, 0, 0, false},
      {"?limit=0&offset=120", std::nullopt, 120, 0, 120, 0, 0, false},
      {"?offset=18446744073709551615", std::nullopt, 120, 50, UINT64_MAX, 0, 0, false},
      {"?agent_id=a1&limit=30&offset=60", "a1", 80, 30, 60, 60, 80, false},
      {"?agent_id=A1", "A1", 20, 50, 0, 0, 20, false},
      {"?agent_id=", "", 20, 50, 0, 0, 20, false},
      {"?agent_id=a", "a", 0, 50, 0, 0, 0, false},
      {"?agent_id=a1+", "a1 ", 0, 50, 0, 0, 0, false},
      {"?agent_id=nobody&other=1", "nobody", 0, 50, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/api/sessions" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    Json page = body_json(r);
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["hasMore"], c.has_more);
    const auto all = ids_of(c.agent);
    // Begin and end must stay within the filtered list, so offsets at or past the total use the
    // slice 0 to 0 in the table.
    std::vector<std::string> expected(all.begin() + c.begin, all.begin() + c.end);
    std::vector<std::string> got;
    for (const auto& s : page["items"]) got.push_back(s["id"].get<std::string>());
    EXPECT_EQ(got, expected);
  }
  // Each item is the whole session record, without the keys it has no value for.
  Json first = body_json(get("/api/sessions?agent_id=A1&limit=1"))["items"][0];
  // s001 is the first A1 session, as 1 % 6 is 1. Comparing the dumped text also pins the order of
  // the keys and the time written with Z instead of +00:00.
  EXPECT_EQ(first.dump(),
            R"({"id":"s001","agent_id":"A1","channel":"web","peer_id":"peer","scope_type":"principal",)"
            R"("scope_id":"","created_at":"2026-03-01T12:00:00Z","last_active":"2026-03-01T12:00:00Z"})");
}

TEST_F(SessionsApiTest, MessagesAreTheNewestHundredOldestFirst) {
  add_session("busy", "a1");
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(run_coro(store_->save_message(fmt::format("m{}", i), "busy", i % 2 ? "assistant" : "user",
                                              fmt::format("message {}", i))));
  }
  // A message of another session, which must not show up among those of "busy".
  ASSERT_TRUE(run_coro(store_->save_message("other", "quiet", "user", "elsewhere")));
  auto r = get("/api/sessions/busy/messages");
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = body_json(r);
  ASSERT_EQ(list.size(), 100u);
  // Of messages 0 to 149 the newest hundred are 50 to 149, so item 0 is message 50, from the user
  // because 50 is even.
  for (int i = 0; i < 100; ++i) {
    const int n = 50 + i;
    EXPECT_EQ(list[i].dump(),
              fmt::format(R"({{"role":"{}","content":"message {}"}})", n % 2 ? "assistant" : "user", n));
  }
  // An unknown session reads as an empty list rather than a 404, and ids are matched with their
  // case.
  for (const char* unknown : {"/api/sessions/nobody/messages", "/api/sessions/BUSY/messages"}) {
    r = get(unknown);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
  }
  // The escape decodes to a byte that is not valid UTF-8, so the id is refused.
  EXPECT_EQ(get("/api/sessions/%FF/messages").status, 400);
}

TEST_F(SessionsApiTest, OnlyTheOperatorReadsSessions) {
  add_session("s1", "a1");
  struct Case {
    AuthContext caller;
    int status;
  };
  // The default workspace reads like the operator, but its name is compared exactly: "Default" is
  // refused like any other workspace.
  const Case cases[] = {
      {operator_caller(), 200},
      {account_in("default"), 200},
      {account_in("acme"), 403},
      {account_in("Default"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.workspace_id);
    for (const char* target : {"/api/sessions", "/api/sessions/s1/messages"}) {
      auto r = get(target, c.caller);
      EXPECT_EQ(r.status, c.status) << target;
      if (c.status == 403) {
        EXPECT_EQ(test::refusal_reason(r.body), kOperatorOnly);
      }
    }
  }
}

TEST_F(SessionsApiTest, UnreadableQueriesAndStoreFailures) {
  // The capture stands before the first request, so it sees each line the store failures log.
  feed_test::LogCapture errors("quorvessan_world::server");
  ASSERT_TRUE(run_coro(db_->execute("DROP TABLE sessions")));
  ASSERT_TRUE(run_coro(db_->execute("DROP TABLE messages")));
  // Refused before the (now failing) store is read.
  for (const char* bad :
       {"limit=abc", "limit=-1", "limit=", "offset=1.5", "limit=1&limit=2", "agent_id=a&agent_id=b"}) {
    SCOPED_TRACE(bad);
    auto r = get(std::string("/api/sessions?") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
  // Had one of these queries reached the store, its missing table would have left a line here.
  EXPECT_TRUE(errors.lines().empty());

  // The store's own error stays in the log: the caller learns only what could not be read.
  auto r = get("/api/sessions");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"The sessions could not be read: )")) << r.body;
  r = get("/api/sessions/s1/messages");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"The session's messages could not be read: )")) << r.body;
  // "memory db" begins the store's own error text, as the log lines below show, so its absence
  // means that text was not passed on.
  EXPECT_EQ(r.body.find("memory db"), std::string::npos) << r.body;
  auto lines = errors.lines();
  // One line for each of the two failed reads, in the order of the requests.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].starts_with("a read was refused by the store what=sessions error=memory db select sessions: "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(
      "a read was refused by the store what=session's messages error=memory db query messages: "))
      << lines[1];
}

}  // namespace
}  // namespace qv::gateway
