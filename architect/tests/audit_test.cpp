#include "architect/audit.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/logging.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::architect {
namespace {

using qv::test::run_coro;

AuditEvent event(int second, std::optional<std::string> workspace, std::string step = "inspect") {
  AuditEvent e;
  e.turn_id = fmt::format("turn-{}", second);
  e.trigger = "chat";
  e.workspace_id = std::move(workspace);
  e.step = std::move(step);
  e.status = "ok";
  e.payload = Json{{"n", second}};
  e.occurred_at = fmt::format("2026-03-01T12:{:02}:{:02}+00:00", second / 60, second % 60);
  return e;
}

boost::asio::awaitable<bool> appended(std::shared_ptr<AuditStore> store, AuditEvent e) {
  co_await store->append(std::move(e));
  co_return true;
}

std::vector<std::string> turns(const std::vector<AuditEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.turn_id);
  return out;
}

using WarnCapture = qv::test::LogCapture;

// A store over a real SQLite file in a temporary folder.
class AuditStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *memory::open_database("file://" + dir_.path().string(), pools_.io());
    store_ = std::make_shared<AuditStore>(db_);
  }
  void define() { ASSERT_TRUE(run_coro(store_->init_schema())); }
  void append(AuditEvent e) { run_coro(appended(store_, std::move(e))); }
  Result<std::vector<AuditEvent>> recent(uint64_t limit) { return run_coro(store_->recent(limit)); }

  BlockingPools pools_;
  test::TempDir dir_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<AuditStore> store_;
};

TEST_F(AuditStoreTest, RecentIsTheLatestOfEveryWorkspaceLatestFirst) {
  define();
  EXPECT_TRUE(recent(50)->empty());
  // 60 events in shuffled order, spread over three workspaces and none.
  for (int i = 0; i < 60; ++i) {
    const int second = (i * 37) % 60;
    const std::optional<std::string> workspaces[] = {"default", "acme", "beta", std::nullopt};
    append(event(second, workspaces[second % 4]));
  }
  auto listed = recent(50);
  ASSERT_TRUE(listed) << listed.error().joined();
  ASSERT_EQ(listed->size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*listed)[i].turn_id, fmt::format("turn-{}", 59 - i));
  EXPECT_EQ((*listed)[0].workspace_id, std::nullopt);
  EXPECT_EQ(turns(*run_coro(store_->recent_for_workspace("acme", 3))),
            (std::vector<std::string>{"turn-57", "turn-53", "turn-49"}));
  EXPECT_EQ(run_coro(store_->recent_for_workspace("acme", 50))->size(), 15u);
  EXPECT_TRUE(run_coro(store_->recent_for_workspace("ACME", 50))->empty());
}

TEST_F(AuditStoreTest, EventsRoundTripAndEqualEventsAreTwoRows) {
  define();
  AuditEvent bare = event(1, std::nullopt, "verify");
  bare.payload = Json::object();
  AuditEvent full = event(2, "acme");
  full.entity_id = "e1";
  full.payload = Json{{"snapshot", {{"tasks", Json::array({1, 2})}, {"note", "caf\xC3\xA9"}}}};
  append(bare);
  append(bare);
  append(full);
  auto listed = recent(10);
  ASSERT_TRUE(listed) << listed.error().joined();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], full);
  EXPECT_EQ((*listed)[1], bare);
  EXPECT_EQ((*listed)[2], bare);
  // The listing form: eight keys in order, null for an absent workspace or entity.
  EXPECT_EQ(json::to_json((*listed)[1]),
            R"({"turn_id":"turn-1","trigger":"chat","workspace_id":null,"entity_id":null,"step":"verify",)"
            R"("status":"ok","payload":{},"occurred_at":"2026-03-01T12:00:01+00:00"})");
}

TEST_F(AuditStoreTest, FailuresOfTheListingAndOfAppends) {
  WarnCapture warnings("quorvessan_world_architect::audit");
  // No table yet: the query fails, and an append only warns.
  auto missing = recent(50);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("recent audit query: ")) << missing.error().joined();
  append(event(7, "acme", "forward"));
  const std::string logged = warnings.text();
  EXPECT_NE(logged.find("audit append failed turn_id=turn-7 step=forward error="), std::string::npos)
      << logged;

  // A table whose constraints were never applied lets unreadable rows in; one such row fails the
  // whole listing, whatever the others hold.
  struct Case {
    const char* name;
    const char* insert;
    const char* expected;
  };
  const Case cases[] = {
      {"null step", "INSERT INTO audit_trail VALUES ('b', 't', 'chat', NULL, NULL, NULL, 'ok', '{}', '2027')",
       "missing field `step`"},
      {"payload not JSON",
       "INSERT INTO audit_trail VALUES ('b', 't', 'chat', NULL, NULL, 's', 'ok', '{', '2027')", "payload"},
      {"number as turn",
       "INSERT INTO audit_trail VALUES ('b', 5, 'chat', NULL, NULL, 's', 'ok', '{}', '2027')", "turn_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_coro(db_->execute("DROP TABLE IF EXISTS audit_trail")));
    ASSERT_TRUE(
        run_coro(db_->execute("CREATE TABLE audit_trail (id TEXT, turn_id, \"trigger\" TEXT, "
                              "workspace_id TEXT, entity_id TEXT, step TEXT, status TEXT, payload TEXT, "
                              "occurred_at TEXT)")));
    define();  // keeps the loose table
    append(event(1, "acme"));
    ASSERT_TRUE(recent(50)) << "good rows alone list";
    ASSERT_TRUE(run_coro(db_->execute(c.insert)));
    auto listed = recent(50);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with("take audit rows: ")) << listed.error().joined();
    EXPECT_NE(listed.error().joined().find(c.expected), std::string::npos) << listed.error().joined();
  }
}

TEST_F(AuditStoreTest, OldestRowsArePrunedBeyondTheRetentionBound) {
  EXPECT_EQ(kAuditRetentionRows, 10'000u);
  auto small = std::make_shared<AuditStore>(db_, 5);
  ASSERT_TRUE(run_coro(small->init_schema()));
  // Out of order, as overlapping passes may write: what goes is the oldest by time, not by arrival.
  for (int second : {3, 9, 1, 7, 11, 5, 0, 10, 2, 8, 6, 4}) run_coro(appended(small, event(second, "acme")));
  auto kept = run_coro(small->recent(50));
  ASSERT_TRUE(kept) << kept.error().joined();
  EXPECT_EQ(turns(*kept), (std::vector<std::string>{"turn-11", "turn-10", "turn-9", "turn-8", "turn-7"}));
  auto counted = run_coro(db_->query("SELECT COUNT(*) FROM audit_trail"));
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->at(0).integer(0), 5);

  // A row older than everything kept is dropped in the same write that stores it.
  run_coro(appended(small, event(0, "acme")));
  EXPECT_EQ(turns(*run_coro(small->recent(50))).back(), "turn-7");

  // Start-up applies a lower bound to what a higher one left.
  auto smaller = std::make_shared<AuditStore>(db_, 2);
  ASSERT_TRUE(run_coro(smaller->init_schema()));
  EXPECT_EQ(turns(*run_coro(smaller->recent(50))), (std::vector<std::string>{"turn-11", "turn-10"}));
  // A bound of 0 keeps the newest row rather than an empty trail.
  auto zero = std::make_shared<AuditStore>(db_, 0);
  ASSERT_TRUE(run_coro(zero->init_schema()));
  EXPECT_EQ(turns(*run_coro(zero->recent(50))), (std::vector<std::string>{"turn-11"}));
}

}  // namespace
}  // namespace qv::architect
