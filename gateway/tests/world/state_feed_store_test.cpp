// The feed store's tables on each database engine: row forms, the newest-rows limit, the entity
// cascade, the warnings for failed writes and rows queued to share a commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "gateway/tests/world/state_feed_support.hpp"
#include "testing/database_engines.hpp"

namespace qv::gateway::feed_test {
namespace {

class FeedStoreTest : public FeedWorldTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::optional<std::string> database_url(std::string* why) override {
    return qv::test::test_database_url(GetParam(), home_, why);
  }
};

std::vector<std::string> keys_of(const Json& row) {
  std::vector<std::string> out;
  for (const auto& [k, v] : row.items()) out.push_back(k);
  return out;
}

TEST_P(FeedStoreTest, FeedRowHasEverySnakeCaseKeyWithNullsForAbsentValues) {
  OperatorFeedEvent bare = feed_event("ev-bare", OperatorFeedKind::TaskBlocked, "2026-03-01T10:00:00+00:00");
  OperatorFeedEvent full =
      feed_event("ev-full", OperatorFeedKind::ApprovalRequestCreated, "2026-03-01T10:00:01+00:00", "ent-1");
  full.taskId = "t-1";
  full.missionId = "m-1";
  full.connectionId = "c-1";
  full.detail = "";
  full.approvalId = "ap-1";
  ASSERT_TRUE(run_coro(store_->append_operator_feed_event(bare)));
  ASSERT_TRUE(run_coro(store_->append_operator_feed_event(full, "ws-9")));

  auto r = rows("operator_feed");
  ASSERT_EQ(r.size(), 2u);
  const std::vector<std::string> keys = {"id",         "timestamp",   "kind",          "task_id",
                                         "mission_id", "entity_id",   "connection_id", "title",
                                         "detail",     "approval_id", "workspace_id"};
  EXPECT_EQ(keys_of(r[0]), keys);
  EXPECT_EQ(
      r[0].dump(),
      R"({"id":"ev-bare","timestamp":"2026-03-01T10:00:00+00:00","kind":"task_blocked","task_id":null,)"
      R"("mission_id":null,"entity_id":null,"connection_id":null,"title":"title of ev-bare","detail":null,)"
      R"("approval_id":null,"workspace_id":null})");
  EXPECT_EQ(keys_of(r[1]), keys);
  EXPECT_EQ(r[1]["kind"], "approval_request_created");
  EXPECT_EQ(r[1]["detail"], "");  // present and empty, not null
  EXPECT_EQ(r[1]["entity_id"], "ent-1");
  EXPECT_EQ(r[1]["approval_id"], "ap-1");
  EXPECT_EQ(r[1]["workspace_id"], "ws-9");
}

TEST_P(FeedStoreTest, ActionRowUsesWireNamesAndNullWorkspace) {
  ActionEvent e;
  e.id = "act-1";
  e.timestamp = "2026-03-01T10:00:00+00:00";
  e.scopeType = ScopeType::Entity;
  e.scopeId = "ent-1";
  e.entityId = "ent-1";
  e.capability = CapabilityId::ShellExecSafe;
  e.executionLevel = ExecutionLevel::InternalAct;
  e.outcome = ActionOutcome::ApprovalRequired;
  e.reason = "needs a human";
  ASSERT_TRUE(run_coro(store_->append_action_event(e)));

  auto r = rows("action_events");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(
      r[0].dump(),
      R"({"id":"act-1","timestamp":"2026-03-01T10:00:00+00:00","scope_type":"entity","scope_id":"ent-1",)"
      R"("entity_id":"ent-1","task_id":null,"agent_id":null,"capability":"shell.exec.safe",)"
      R"("execution_level":"internal_act","target":null,"outcome":"approval_required",)"
      R"("reason":"needs a human","workspace_id":null})");
}

// The cut goes by timestamp bytes ("05+00:00" < "05.120+00:00" < "06+00:00"), equal timestamps by
// insertion, never by insertion alone: the oldest rows are inserted last here.
TEST_P(FeedStoreTest, PruneKeepsNewestTimestampsAndBreaksTiesByInsertion) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  const Timestamp march2 = *parse_rfc3339("2026-03-02T00:00:00+00:00");
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  const Timestamp feb = *parse_rfc3339("2026-02-01T00:00:00+00:00");
  auto append = [&](const std::string& id, const std::string& ts) {
    auto s = run_coro(store_->append_operator_feed_event(feed_event(id, OperatorFeedKind::TaskCreated, ts)));
    ASSERT_TRUE(s) << s.error().joined();
  };
  for (int i = 0; i < 1997; ++i)
    append("new-" + std::to_string(i), format_rfc3339(march2 + std::chrono::seconds(i)));
  append("c", "2026-03-01T10:00:06+00:00");
  append("a", "2026-03-01T10:00:05.120+00:00");
  append("tie-z", "2026-03-01T10:00:05+00:00");  // inserted first of the two equal ones: cut first
  append("tie-a", "2026-03-01T10:00:05+00:00");
  for (int i = 0; i < 99; ++i)
    append("old-" + std::to_string(i), format_rfc3339(feb + std::chrono::seconds(i)));
  EXPECT_EQ(count("operator_feed"), 2100u) << "2100 rows are not pruned yet";

  append("old-99", format_rfc3339(feb + std::chrono::seconds(99)));
  EXPECT_EQ(count("operator_feed"), 2000u);
  std::set<std::string> ids;
  for (const auto& row : rows("operator_feed")) ids.insert(row["id"].get<std::string>());
  EXPECT_EQ(ids.count("tie-z"), 0u);
  EXPECT_EQ(ids.count("tie-a"), 1u);
  EXPECT_EQ(ids.count("a"), 1u);
  EXPECT_EQ(ids.count("c"), 1u);
  EXPECT_EQ(ids.count("old-99"), 0u);
  EXPECT_EQ(ids.count("new-0"), 1u);

  // Below the threshold again: nothing more goes.
  auto pruned = run_coro(store_->prune_if_needed());
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 0u);
}

// The limit holds for rows the store did not write itself in this process: rows left by an earlier
// one, and rows taken out by an entity's deletion, count as they stand in the table.
TEST_P(FeedStoreTest, PruneCountsRowsOfEarlierStoresAndDeletions) {
  auto append = [](FeedStore& store, const std::string& id,
                   std::optional<std::string> entity = std::nullopt) {
    auto s = run_coro(store.append_operator_feed_event(
        feed_event(id, OperatorFeedKind::TaskCreated, "2026-03-01T10:00:00+00:00", std::move(entity))));
    ASSERT_TRUE(s) << s.error().joined();
  };
  for (int i = 0; i < 2090; ++i)
    append(*store_, "old-" + std::to_string(i), i < 10 ? std::optional<std::string>("e1") : std::nullopt);
  ASSERT_EQ(count("operator_feed"), 2090u);

  FeedStore later(db_);
  for (int i = 0; i < 10; ++i) append(later, "later-" + std::to_string(i));
  EXPECT_EQ(count("operator_feed"), 2100u) << "2100 rows are not pruned yet";
  ASSERT_TRUE(run_coro(later.delete_for_entity("e1")));
  EXPECT_EQ(count("operator_feed"), 2090u);
  for (int i = 0; i < 10; ++i) append(later, "after-delete-" + std::to_string(i));
  EXPECT_EQ(count("operator_feed"), 2100u) << "the deleted rows no longer count";
  append(later, "the-2101st");
  EXPECT_EQ(count("operator_feed"), 2000u);
  append(later, "one-more");
  EXPECT_EQ(count("operator_feed"), 2001u);
}

TEST_P(FeedStoreTest, RepeatedIdKeepsTheFirstRow) {
  auto first = feed_event("same", OperatorFeedKind::TaskCreated, "2026-03-01T10:00:00+00:00");
  auto second = first;
  second.title = "second";
  ASSERT_TRUE(run_coro(store_->append_operator_feed_event(first)));
  ASSERT_TRUE(run_coro(store_->append_operator_feed_event(second)));
  auto r = rows("operator_feed");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["title"], "title of same");
}

TEST_P(FeedStoreTest, DeleteForEntityRemovesExactMatchesFromBothTables) {
  const std::vector<std::optional<std::string>> entity_ids = {"e1", "e1 ", "E1", std::nullopt, "e1"};
  int n = 0;
  for (const auto& id : entity_ids) {
    auto ev =
        feed_event("f" + std::to_string(n), OperatorFeedKind::TaskCreated, "2026-03-01T10:00:00+00:00", id);
    ASSERT_TRUE(run_coro(store_->append_operator_feed_event(ev)));
    ActionEvent a;
    a.id = "a" + std::to_string(n);
    a.timestamp = "2026-03-01T10:00:00+00:00";
    a.entityId = id;
    ASSERT_TRUE(run_coro(store_->append_action_event(a)));
    ++n;
  }
  ASSERT_TRUE(run_coro(store_->delete_for_entity("e1")));
  std::vector<std::string> feed_left, actions_left;
  for (const auto& r : rows("operator_feed")) feed_left.push_back(r["id"]);
  for (const auto& r : rows("action_events")) actions_left.push_back(r["id"]);
  EXPECT_EQ(feed_left, (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(actions_left, (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST_P(FeedStoreTest, FailedWritesWarnAtMostOncePerMinutePerTable) {
  LogCapture log("quorvessan_world::feed_store");
  ASSERT_TRUE(run_coro(db_->execute("DROP TABLE operator_feed")));
  ASSERT_TRUE(run_coro(db_->execute("DROP TABLE action_events")));
  auto ev = feed_event("ev", OperatorFeedKind::TaskCreated, "2026-03-01T10:00:00+00:00");
  ActionEvent act;
  act.id = "act";

  for (int i = 0; i < 3; ++i) {
    auto s = run_coro(store_->append_operator_feed_event(ev));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().joined().find("insert operator feed row ev"), std::string::npos)
        << s.error().joined();
  }
  ASSERT_FALSE(run_coro(store_->append_action_event(act)));  // its own table, its own budget
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("operator_feed write failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("action_events write failed"), std::string::npos) << lines[1];

  clock_->advance(std::chrono::seconds(59));
  ASSERT_FALSE(run_coro(store_->append_operator_feed_event(ev)));
  EXPECT_EQ(log.lines().size(), 2u);

  clock_->advance(std::chrono::seconds(1));
  ASSERT_FALSE(run_coro(store_->append_operator_feed_event(ev)));
  lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("(3 earlier failures not logged)"), std::string::npos) << lines[2];
}

// Rows queued together go in one pass: each caller hears its own row's outcome, a failing row takes
// only itself out, and the settle calls come in queue order whoever ran the pass.
TEST_P(FeedStoreTest, QueuedRowsShareACommitAndFailOneByOne) {
  for (const auto& sql : qv::test::refusing_trigger(GetParam(), "refuse_bad", "INSERT", "operator_feed",
                                                    "NEW.id = 'bad'", "refused")) {
    ASSERT_TRUE(run_coro(db_->execute(sql)));
  }
  std::vector<std::pair<std::string, bool>> settled;
  std::vector<uint64_t> tickets;
  for (std::string id : {"a", "bad", "c", "d"}) {
    tickets.push_back(store_->queue_operator_feed_event(
        feed_event(id, OperatorFeedKind::TaskCreated, "2026-03-01T10:00:00+00:00"), std::nullopt,
        [&settled, id](const Status& s) { settled.emplace_back(id, s.has_value()); }));
  }
  // The last caller gets there first: its pass carries every row queued before its own.
  EXPECT_TRUE(run_coro(store_->commit_queued(tickets[3])));
  const std::vector<std::pair<std::string, bool>> in_order{
      {"a", true}, {"bad", false}, {"c", true}, {"d", true}};
  EXPECT_EQ(settled, in_order);

  EXPECT_TRUE(run_coro(store_->commit_queued(tickets[0])));
  auto bad = run_coro(store_->commit_queued(tickets[1]));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().joined().find("insert operator feed row bad"), std::string::npos)
      << bad.error().joined();
  EXPECT_TRUE(run_coro(store_->commit_queued(tickets[2])));
  EXPECT_EQ(settled.size(), 4u);  // settled once each

  std::vector<std::string> stored;
  for (const auto& r : rows("operator_feed")) stored.push_back(r["id"]);
  EXPECT_EQ(stored, (std::vector<std::string>{"a", "c", "d"}));
}

// Work queued with a row commits with it, in the same pass, and each is undone alone: a refused row
// keeps its companion's change, a failing companion keeps its row; a companion hears its own outcome
// before its row's caller is answered.
// A companion given as work of its own, or as a statement the store sends with the pass's other
// statements (together, on the server): either way one pass holds every case, the failures in the
// middle of it, and each row and companion is kept or refused on its own.
TEST_P(FeedStoreTest, ACompanionCommitsWithItsRowAndFailsApartFromIt) {
  ASSERT_TRUE(run_coro(db_->execute("CREATE TABLE companion_rows (id TEXT PRIMARY KEY)")));
  ASSERT_TRUE(run_coro(db_->execute("INSERT INTO companion_rows (id) VALUES ('taken')")));
  for (const auto& sql : qv::test::refusing_trigger(GetParam(), "refuse_bad", "INSERT", "operator_feed",
                                                    "NEW.id LIKE 'bad-row%'", "refused")) {
    ASSERT_TRUE(run_coro(db_->execute(sql)));
  }
  struct Case {
    std::string row;        // the feed row's id
    std::string companion;  // the id the companion inserts; "taken" makes it fail
    bool row_kept, companion_kept;
  };
  const std::vector<Case> cases = {
      {"both", "both", true, true},
      {"bad-row", "kept-beside-a-bad-row", false, true},
      {"row-beside-a-bad-companion", "taken", true, false},
      {"after-the-failures", "after-the-failures", true, true},
  };
  std::vector<std::string> feed_kept, companions_kept{"taken"};
  for (const bool as_statement : {false, true}) {
    SCOPED_TRACE(as_statement ? "as a statement" : "as work");
    const std::string form = as_statement ? "-statement" : "-work";
    std::vector<std::optional<Status>> heard(cases.size());
    std::vector<uint64_t> tickets;
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string id = cases[i].companion == "taken" ? "taken" : cases[i].companion + form;
      const memory::DbStatement insert{"INSERT INTO companion_rows (id) VALUES ($1)", {id}};
      FeedRowCompanion with;
      if (as_statement) {
        with.statement = [insert] { return std::optional<memory::DbStatement>(insert); };
        with.ran = [](const Result<uint64_t>& r) -> Status {
          if (!r) return fail(r.error());
          return {};
        };
      } else {
        with.work = [insert](memory::DbConnection& c) -> Status {
          if (auto r = c.execute(insert.sql, insert.params); !r) return fail(std::move(r.error()));
          return {};
        };
      }
      with.settled = [&heard, i](const Status& s) { heard[i] = s; };
      tickets.push_back(store_->queue_operator_feed_event(
          feed_event(cases[i].row + form, OperatorFeedKind::TaskCreated, "2026-03-01T10:00:00+00:00"),
          std::nullopt, {}, std::move(with)));
      if (cases[i].row_kept) feed_kept.push_back(cases[i].row + form);
      if (cases[i].companion_kept) companions_kept.push_back(id);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].row);
      const Status row = run_coro(store_->commit_queued(tickets[i]));
      EXPECT_EQ(row.has_value(), cases[i].row_kept) << (row ? "" : row.error().joined());
      const auto& settled = heard[i];
      ASSERT_TRUE(settled.has_value())
          << "the companion was not settled before its row's caller was answered";
      EXPECT_EQ(settled->has_value(), cases[i].companion_kept);
      if (!cases[i].companion_kept) {
        EXPECT_NE(settled->error().joined().find(GetParam() == qv::test::kSqliteEngine ? "UNIQUE" : "unique"),
                  std::string::npos)
            << settled->error().joined();
      }
    }
  }

  std::vector<std::string> feed_ids, companion_ids;
  for (const auto& r : rows("operator_feed")) feed_ids.push_back(r["id"]);
  auto companion_rows = run_coro(db_->query("SELECT id FROM companion_rows"));
  ASSERT_TRUE(companion_rows) << companion_rows.error().joined();
  for (const auto& r : *companion_rows) companion_ids.push_back(*r.text(0));
  std::sort(feed_ids.begin(), feed_ids.end());
  std::sort(feed_kept.begin(), feed_kept.end());
  std::sort(companion_ids.begin(), companion_ids.end());
  std::sort(companions_kept.begin(), companions_kept.end());
  EXPECT_EQ(feed_ids, feed_kept);
  EXPECT_EQ(companion_ids, companions_kept);
}

INSTANTIATE_TEST_SUITE_P(Engines, FeedStoreTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway::feed_test
