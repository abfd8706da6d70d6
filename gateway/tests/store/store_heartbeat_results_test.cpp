// The heartbeat-result store on each database engine.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;

// Exercises DbHeartbeatResultsStore from writing to listing and deleting, then the JSON form of a
// result and the canned summary text. The helper here builds a complete result whose other texts
// derive from its id, so that a test only chooses id, entity and time. Listings are compared by id
// and run from the latest fired_at to the earliest. The store keeps recent results between
// listings, so several tests alternate writes and listings on one store, while others reopen the
// database or change rows by SQL.
HeartbeatResult result(std::string id, std::optional<std::string> entity, std::string fired_at) {
  HeartbeatResult r;
  r.id = std::move(id);
  r.heartbeat_id = "hb-" + r.id;
  r.workspace_id = "default";
  r.entity_id = std::move(entity);
  r.director_id = "ops";
  r.fired_at = std::move(fired_at);
  r.summary = "summary of " + r.id;
  r.created_at = r.fired_at;
  return r;
}

// Reports a failed listing and then returns no ids, so the caller's comparison can go on without
// touching a missing value.
std::vector<std::string> ids(const Result<std::vector<HeartbeatResult>>& listed) {
  EXPECT_TRUE(listed) << listed.error().joined();
  std::vector<std::string> out;
  if (listed) {
    for (const auto& r : *listed) out.push_back(r.id);
  }
  return out;
}

// Keeps the database's URL, so that a test can close everything and open the same data again with
// reopen. The helpers stop at their own failed assertion; the calling test carries on with the
// failure recorded.
class HeartbeatResultsStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir_.path(), &why);
    if (!url) GTEST_SKIP() << why;
    url_ = *url;
    reopen();
  }

  // A fresh handle on the same file, as after a restart.
  void reopen() {
    // The store goes before the handle, so neither still holds the old database when the new one
    // is opened. The schema is then set up again, which has to work on tables that already exist
    // and hold rows.
    store_.reset();
    db_.reset();
    auto db = memory::open_database(url_, pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    store_ = std::make_shared<DbHeartbeatResultsStore>(db_);
    auto schema = run_coro(store_->init_schema());
    ASSERT_TRUE(schema) << schema.error().joined();
  }
  void record(const HeartbeatResult& r) {
    auto status = run_coro(store_->record(r));
    ASSERT_TRUE(status) << status.error().joined();
  }
  void exec(const std::string& sql, DbParams params = {}) {
    auto r = run_coro(db_->execute(sql, std::move(params)));
    ASSERT_TRUE(r) << r.error().joined();
  }
  // Reads the raw document past the store. A missing row or a null column gives an empty string,
  // which then fails the caller's comparison.
  std::string stored_document(const std::string& id) {
    auto rows = run_coro(db_->query("SELECT data FROM heartbeat_results WHERE id = $1", DbParams{id}));
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() && rows->front().text(0) ? *rows->front().text(0) : std::string();
  }

  // The pools and the directory are declared first, so they are destroyed last, after the store
  // and the database that use them.
  BlockingPools pools_;
  qv::test::TempDir dir_;
  std::string url_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<DbHeartbeatResultsStore> store_;
};

TEST_P(HeartbeatResultsStoreTest, ListsNewestFirstWithinTheLimit) {
  // Recorded out of time order, so the listings must sort by fired_at. The reopen that follows
  // also makes them come from the database and not from results kept in memory.
  record(result("r2", "e1", "2026-03-10T10:00:00+00:00"));
  record(result("r4", "e2", "2026-03-10T12:00:00+00:00"));
  record(result("r1", "e1", "2026-03-10T09:00:00+00:00"));
  record(result("r3", std::nullopt, "2026-03-10T11:00:00+00:00"));
  reopen();
  struct Case {
    std::optional<std::string> entity;  // none: list_recent
    size_t limit;
    std::vector<std::string> ids;
  };
  // The limit applies after the entity filter: for e1 with limit 1 the answer is r2, although r4
  // and r3 are newer overall. A limit of 0 means no results, not unlimited, and an unknown entity
  // gives an empty list rather than an error.
  const Case cases[] = {
      {std::nullopt, 50, {"r4", "r3", "r2", "r1"}},
      {std::nullopt, 2, {"r4", "r3"}},
      {std::nullopt, 0, {}},
      {"e1", 50, {"r2", "r1"}},
      {"e1", 1, {"r2"}},
      {"e1", 0, {}},
      {"e3", 50, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity.value_or("recent") + " limit " + std::to_string(c.limit));
    auto listed = c.entity ? run_coro(store_->list_for_entity(*c.entity, c.limit))
                           : run_coro(store_->list_recent(c.limit));
    EXPECT_EQ(ids(listed), c.ids);
  }
}

TEST_P(HeartbeatResultsStoreTest, RecordReplacesTheWholeResult) {
  record(result("r1", "e1", "2026-03-10T09:00:00+00:00"));
  // Same id as before, but without an entity or a workspace and an hour later, so anything left
  // over from the first write would show.
  HeartbeatResult moved = result("r1", std::nullopt, "2026-03-10T10:00:00+00:00");
  moved.summary = "second";
  moved.workspace_id.reset();
  record(moved);
  auto recent = run_coro(store_->list_recent(10));
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  // Compares every field, including the id, which the stored document below does not contain and
  // which therefore comes from its column.
  EXPECT_EQ(recent->front(), moved);
  // Absent workspace and entity are left out of the stored document, not written as null.
  EXPECT_EQ(stored_document("r1"),
            R"({"heartbeat_id":"hb-r1","director_id":"ops","fired_at":"2026-03-10T10:00:00+00:00",)"
            R"("summary":"second","created_at":"2026-03-10T10:00:00+00:00"})");
  // The entity column has to be cleared along with the document; if it kept the old value, r1
  // would still be found under e1.
  EXPECT_EQ(ids(run_coro(store_->list_for_entity("e1", 10))), std::vector<std::string>{});
}

TEST_P(HeartbeatResultsStoreTest, DeleteForEntityLeavesOtherResults) {
  record(result("r1", "e1", "2026-03-10T09:00:00+00:00"));
  record(result("r2", "e2", "2026-03-10T10:00:00+00:00"));
  record(result("r3", std::nullopt, "2026-03-10T11:00:00+00:00"));
  // The second "e1" finds nothing left to delete and still succeeds, as does an entity that never
  // had results. The empty string must not match r3, whose entity is absent.
  for (const char* entity : {"e1", "e1", "nobody", ""}) {
    auto status = run_coro(store_->delete_for_entity(entity));
    EXPECT_TRUE(status) << entity;
  }
  EXPECT_EQ(ids(run_coro(store_->list_recent(10))), (std::vector<std::string>{"r3", "r2"}));
}

// The newest results are kept between listings; every write of the store shows in the next one,
// and a listing asking for more than were kept reads them all.
TEST_P(HeartbeatResultsStoreTest, KeptNewestFollowEveryWrite) {
  record(result("r1", "e1", "2026-03-10T09:00:00+00:00"));
  record(result("r2", "e2", "2026-03-10T10:00:00+00:00"));
  const auto recent = [&](size_t limit) { return ids(run_coro(store_->list_recent(limit))); };
  // The second call can be answered from what the first one kept. The call for 5 cannot: only r2
  // was asked for so far, and an answer from the kept results alone would miss r1.
  EXPECT_EQ(recent(1), std::vector<std::string>{"r2"});
  EXPECT_EQ(recent(1), std::vector<std::string>{"r2"});
  EXPECT_EQ(recent(5), (std::vector<std::string>{"r2", "r1"}));
  record(result("r3", "e1", "2026-03-10T11:00:00+00:00"));
  EXPECT_EQ(recent(5), (std::vector<std::string>{"r3", "r2", "r1"}));
  // Recording r1 again with a later time moves it from last place to first, so a kept copy must be
  // replaced and reordered, not just added to.
  HeartbeatResult again = result("r1", "e1", "2026-03-10T12:00:00+00:00");
  record(again);
  EXPECT_EQ(recent(2), (std::vector<std::string>{"r1", "r3"}));
  // Removes both r1 and r3, one of which was rewritten after it was first listed, and leaves r2.
  ASSERT_TRUE(run_coro(store_->delete_for_entity("e1")));
  EXPECT_EQ(recent(5), std::vector<std::string>{"r2"});
  record(result("r4", "e3", "2026-03-10T13:00:00+00:00"));
  EXPECT_EQ(recent(5), (std::vector<std::string>{"r4", "r2"}));
  // The cutoff lies between r2 at 10:00 and r4 at 13:00, so only r2 is old enough to go.
  const std::optional<Timestamp> cutoff = parse_rfc3339("2026-03-10T12:30:00+00:00");
  ASSERT_TRUE(cutoff.has_value());
  ASSERT_TRUE(run_coro(store_->delete_fired_before(cutoff.value_or(Timestamp{}))));
  EXPECT_EQ(recent(5), std::vector<std::string>{"r4"});
}

TEST_P(HeartbeatResultsStoreTest, UnreadableRowsAreLeftOutOfListings) {
  record(result("good", "e1", "2026-03-10T09:00:00+00:00"));
  // In turn: a required field missing, text that is not JSON, JSON that is not an object, and a
  // number where a string belongs. None of them may make the listing fail.
  const std::pair<const char*, const char*> rows[] = {
      {"no-summary",
       R"({"heartbeat_id":"h","director_id":"d","fired_at":"2026-03-10T12:00:00+00:00","created_at":"x"})"},
      {"not-json", "{"},
      {"not-object", "[1]"},
      {"wrong-type", R"({"heartbeat_id":1,"director_id":"d","fired_at":"f","summary":"s","created_at":"c"})"},
  };
  for (const auto& [id, data] : rows) {
    // The columns are valid and newer than the good row, so both queries do select these rows and
    // would list them first; only reading the document can rule them out.
    exec(
        "INSERT INTO heartbeat_results (id, data, entity_id, fired_at) VALUES ($1, $2, 'e1', "
        "'2026-03-10T12:00:00+00:00')",
        DbParams{std::string(id), std::string(data)});
  }
  EXPECT_EQ(ids(run_coro(store_->list_recent(10))), std::vector<std::string>{"good"});
  EXPECT_EQ(ids(run_coro(store_->list_for_entity("e1", 10))), std::vector<std::string>{"good"});
}

TEST_P(HeartbeatResultsStoreTest, DatabaseErrorsNameTheOperation) {
  // Without its table every statement below fails, while the connection itself keeps working.
  exec("DROP TABLE heartbeat_results");
  auto recent = run_coro(store_->list_recent(5));
  ASSERT_FALSE(recent);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // What follows the prefix is the engine's own message and differs between engines.
  EXPECT_EQ(recent.error().joined().rfind("query recent heartbeat_results: ", 0), 0u)
      << recent.error().joined();
  auto of_entity = run_coro(store_->list_for_entity("e1", 5));
  ASSERT_FALSE(of_entity);
  EXPECT_EQ(of_entity.error().joined().rfind("query heartbeat_results: ", 0), 0u);
  // Writes name the record they were about, here r9, and the deletion below names its entity, e7.
  auto recorded = run_coro(store_->record(result("r9", "e1", "2026-03-10T09:00:00+00:00")));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().joined().rfind("upsert heartbeat_result r9: ", 0), 0u);
  auto deleted = run_coro(store_->delete_for_entity("e7"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().joined().rfind("delete heartbeat_results for e7: ", 0), 0u);
}

TEST(HeartbeatResultJson, AbsentWorkspaceAndEntityAreNull) {
  HeartbeatResult r = result("r1", std::nullopt, "2026-03-10T09:00:00+00:00");
  r.workspace_id.reset();
  const std::string text = json::to_json(r);
  // This form writes null for an absent workspace or entity and includes the id, unlike the stored
  // document, which leaves all three out.
  EXPECT_EQ(text,
            R"({"id":"r1","heartbeat_id":"hb-r1","workspace_id":null,"entity_id":null,"director_id":"ops",)"
            R"("fired_at":"2026-03-10T09:00:00+00:00","summary":"summary of r1",)"
            R"("created_at":"2026-03-10T09:00:00+00:00"})");
  EXPECT_EQ(json::from_json<HeartbeatResult>(text).value(), r);
  // Absent is not accepted for every field: this text has no summary and must be refused instead
  // of being read with an empty one.
  EXPECT_FALSE(
      json::from_json<HeartbeatResult>(R"({"id":"r1","heartbeat_id":"h","director_id":"d","fired_at":"f",)"
                                       R"("created_at":"c"})"));
}

TEST(CannedSummary, ListsAtMostThreeItemsOrInvitesANote) {
  const Timestamp fired = *parse_rfc3339("2026-03-02T09:00:41+00:00");
  struct Case {
    std::vector<std::string> items;
    std::string summary;
  };
  const std::string header = "Heartbeat \u2014 Operations director \u2014 2026-03-02 09:00 UTC.\n";
  // Five items are cut to the first three with no hint that more exist. An empty list replaces the
  // whole item section with the invitation. The seconds of the firing time are dropped, so
  // 09:00:41 reads 09:00.
  const Case cases[] = {
      {{"order flour", "fix the oven"},
       header + "Standing items for Bakery:\n\u2022 order flour\n\u2022 fix the oven"},
      {{"a", "b", "c", "d", "e"}, header + "Standing items for Bakery:\n\u2022 a\n\u2022 b\n\u2022 c"},
      {{},
       header +
           "No pinned mission notes for Bakery yet. Pin a note on the active mission and the next heartbeat "
           "will reference it."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat_results_store::build_canned_summary("Operations", "Bakery", c.items, fired),
              c.summary);
  }
  // The time is written in UTC whatever offset it was read with.
  const std::string late = heartbeat_results_store::build_canned_summary(
      "Ops", "B", {}, *parse_rfc3339("2026-03-02T23:59:59-01:00"));
  // 23:59:59 at one hour behind UTC is 00:59:59 on the next day, so the date moves on as well as
  // the hour.
  EXPECT_EQ(late.rfind("Heartbeat \u2014 Ops director \u2014 2026-03-03 00:59 UTC.\n", 0), 0u) << late;
}

// Applies to the parameterised tests only; the JSON and summary tests need no database and run
// once.
INSTANTIATE_TEST_SUITE_P(Engines, HeartbeatResultsStoreTest, qv::test::database_engines(),
                         qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
