// The world's verification runs and their table keep only the newest runs of each workspace, also
// after a restart, and a restart turns the runs it cut off into failed ones in both.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/store/verification_store.hpp"
#include "gateway/src/world/verification_runs.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

// Builds the same record for the same arguments, so a test can overwrite a run or compare whole
// records. A larger i means a newer run: the id is padded to five digits and createdAt is i
// seconds after midnight, so i = 3661 gives v-03661 at 01:01:01. Keep i below 86400, or the hour
// passes 23.
VerificationRun run(size_t i, std::string status = "passed", std::string workspace = "default") {
  VerificationRun r;
  r.id = fmt::format("v-{:05}", i);
  r.workspaceId = std::move(workspace);
  r.kind = "shell";
  r.status = std::move(status);
  r.createdAt = fmt::format("2026-01-01T{:02}:{:02}:{:02}Z", i / 3600, i / 60 % 60, i % 60);
  return r;
}

std::vector<std::string> ids_of(const std::vector<VerificationRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.id);
  return out;
}

TEST(VerificationTrim, EachWorkspaceLosesOnlyItsOwnOldestRuns) {
  struct Case {
    const char* name;
    std::vector<const char*> workspaces;  // run i of workspaces[i], oldest first
    size_t limit;
    // Indexes into workspaces, in the order the trim must return their ids.
    std::vector<size_t> removed;
  };
  // In the third case, with limit 2, "a" holds runs 1, 2 and 3 and loses run 1. "b" holds just
  // runs 0 and 4, so run 0 stays although it is older than the one removed.
  const Case cases[] = {
      {"within the limit", {"a", "b", "a"}, 2, {}},
      {"one workspace over", {"a", "a", "a"}, 2, {0}},
      {"a full workspace leaves another's older runs alone", {"b", "a", "a", "a", "b"}, 2, {1}},
      {"both over: each cut to its own limit", {"a", "b", "a", "b", "a", "b"}, 1, {0, 1, 2, 3}},
      {"a running run counts like any other", {"a", "a"}, 1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VerificationRun> runs;
    // Run 0 is running in each case, so the cases that remove it show that an unfinished run gets
    // no protection.
    for (size_t i = 0; i < c.workspaces.size(); ++i)
      runs.push_back(run(i, i == 0 ? "running" : "passed", c.workspaces[i]));
    std::vector<std::string> removed, kept;
    for (size_t i = 0; i < runs.size(); ++i) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
      (gone ? removed : kept).push_back(runs[i].id);
    }
    // The trim shortens runs in place and returns the removed ids, so it has to come before the
    // check of what is left.
    EXPECT_EQ(trim_verifications(runs, c.limit), removed);
    EXPECT_EQ(ids_of(runs), kept);  // in their order
  }
}

class VerificationRetention : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test uses a store without its
  // schema.
  void SetUp() override {
    auto db = memory::open_database("memory", pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    store_ = std::make_shared<VerificationStore>(*db);
    ASSERT_TRUE(qv::test::run_coro(store_->init_schema()));
    services_.verifications = store_;
  }
  // Declared first so that it is destroyed last: the database behind store_ was opened with its io
  // pool.
  BlockingPools pools_;
  std::shared_ptr<VerificationStore> store_;
  WorldServices services_;
  ControlState world_;
};

TEST_F(VerificationRetention, OldestRunsLeaveTheWorldAndTheTable) {
  // Three runs over the limit, so runs 0, 1 and 2 go and run 3 becomes the oldest one kept.
  const size_t total = kVerificationRetention + 3;
  for (size_t i = 0; i < total; ++i)
    ASSERT_TRUE(qv::test::run_coro(record_verification(world_, services_, run(i))));
  // Finishing a kept run replaces it in place.
  VerificationRun last = run(total - 1, "failed");
  // The id is already present, so the count stays at the limit. If this were added as a new run,
  // run 3 would be pushed out and the checks on the front would fail.
  ASSERT_TRUE(qv::test::run_coro(record_verification(world_, services_, last)));

  auto kept = world_.verifications.copy();
  // Stops the test before front() and back() could be called on an empty vector.
  ASSERT_EQ(kept.size(), kVerificationRetention);
  EXPECT_EQ(kept.front().id, run(3).id);
  EXPECT_EQ(kept.back(), last);
  auto rows = qv::test::run_coro(store_->list_all());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), kVerificationRetention);
  EXPECT_EQ(rows->front().id, run(3).id);
  EXPECT_EQ(rows->back(), last);
}

TEST_F(VerificationRetention, OneWorkspacesRunsNeverPushOutAnothers) {
  // Older than all the runs that follow, so a limit shared by all workspaces would drop it first.
  const VerificationRun theirs = run(0, "failed", "acme");
  ASSERT_TRUE(qv::test::run_coro(record_verification(world_, services_, theirs)));
  const size_t total = kVerificationRetention + 2;
  for (size_t i = 1; i <= total; ++i)
    ASSERT_TRUE(qv::test::run_coro(record_verification(world_, services_, run(i))));

  auto kept = world_.verifications.copy();
  // The full workspace keeps its limit and the other adds its single run. Runs 1 and 2 are gone,
  // which puts run 3 at index 1.
  ASSERT_EQ(kept.size(), kVerificationRetention + 1);
  EXPECT_EQ(kept.front(), theirs);
  EXPECT_EQ(kept[1].id, run(3).id);
  auto rows = qv::test::run_coro(store_->list_all());
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, kept);
}

TEST_F(VerificationRetention, RunsRestoredAtStartUpAreTrimmedPerWorkspace) {
  // The full workspace's runs are the newest; the other workspace's run is older than all of them.
  std::vector<VerificationRun> held{run(0, "passed", "acme")};
  for (size_t i = 1; i <= kVerificationRetention + 2; ++i) held.push_back(run(i));
  std::vector<VerificationRun> expected = held;
  // The range is half open: it drops indexes 1 and 2, the two oldest default runs, and keeps the
  // acme run at index 0.
  expected.erase(expected.begin() + 1, expected.begin() + 3);

  for (const bool from_table : {true, false}) {
    SCOPED_TRACE(from_table ? "from the table" : "from the snapshot into an empty table");
    // Each pass builds its own world, store and services instead of the fixture's, so the second
    // starts without the first one's rows.
    ControlState world;
    auto db = memory::open_database("memory", pools_.io());
    ASSERT_TRUE(db);
    auto store = std::make_shared<VerificationStore>(*db);
    ASSERT_TRUE(qv::test::run_coro(store->init_schema()));
    WorldServices services;
    services.verifications = store;
    if (from_table) {
      for (const auto& r : held) ASSERT_TRUE(qv::test::run_coro(store->upsert(r)));
    } else {
      world.verifications.write([&](std::vector<VerificationRun>& v) { v = held; });
    }
    ASSERT_TRUE(qv::test::run_coro(hydrate_verifications(world, services)));
    EXPECT_EQ(world.verifications.copy(), expected);
    // In the snapshot pass nothing was upserted by the test, so these rows show that hydrating
    // also writes the kept runs to the table.
    auto rows = qv::test::run_coro(store->list_all());
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, expected);
  }
}

TEST_F(VerificationRetention, RestartFailsRunsLeftRunningAndPrefersTheTable) {
  // The table holds the run finished after the snapshot was taken; the snapshot still has it running.
  ASSERT_TRUE(qv::test::run_coro(store_->upsert(run(1, "failed"))));
  // Run 2 is only in the table, run 0 only in the snapshot and run 1 in both, so merging by id
  // gives three runs.
  ASSERT_TRUE(qv::test::run_coro(store_->upsert(run(2, "running"))));
  // Newest first on purpose: the order checked below can't come from just keeping the snapshot's
  // order.
  world_.verifications.write([](std::vector<VerificationRun>& v) {
    v = {run(1, "running"), run(0, "running")};
  });
  ASSERT_TRUE(qv::test::run_coro(hydrate_verifications(world_, services_)));

  auto runs = world_.verifications.copy();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].id, run(0).id);  // by creation time
  EXPECT_EQ(runs[1].status, "failed");
  EXPECT_EQ(runs[1].logs, "");  // finished normally, not cut off
  // One cut-off run from each source: run 0 from the snapshot, run 2 from the table.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(runs[i].status, "failed");
    EXPECT_EQ(runs[i].logs, kVerificationInterrupted);
    EXPECT_TRUE(runs[i].completedAt);
  }
  // The new status must reach the table too, or the row of run 2 would still say running.
  auto rows = qv::test::run_coro(store_->list_all());
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_NE(r.status, "running") << r.id;
}

}  // namespace
}  // namespace qv::gateway
