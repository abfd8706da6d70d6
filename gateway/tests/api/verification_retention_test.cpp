// The world's verification runs and their table keep only the newest runs, and a restart turns the
// runs it cut off into failed ones in both.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/store/verification_store.hpp"
#include "gateway/src/world/verification_runs.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

VerificationRun run(size_t i, std::string status = "passed") {
  VerificationRun r;
  r.id = fmt::format("v-{:05}", i);
  r.workspaceId = "default";
  r.kind = "shell";
  r.status = std::move(status);
  r.createdAt = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60);
  return r;
}

class VerificationRetention : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_database("memory", pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    store_ = std::make_shared<VerificationStore>(*db);
    ASSERT_TRUE(qv::test::run_coro(store_->init_schema()));
    services_.verifications = store_;
  }
  BlockingPools pools_;
  std::shared_ptr<VerificationStore> store_;
  WorldServices services_;
  ControlState world_;
};

TEST_F(VerificationRetention, OldestRunsLeaveTheWorldAndTheTable) {
  const size_t total = kVerificationRetention + 3;
  for (size_t i = 0; i < total; ++i) ASSERT_TRUE(qv::test::run_coro(record_verification(world_, services_, run(i))));
  // Finishing a kept run replaces it in place.
  VerificationRun last = run(total - 1, "failed");
  ASSERT_TRUE(qv::test::run_coro(record_verification(world_, services_, last)));

  auto kept = world_.verifications.copy();
  ASSERT_EQ(kept.size(), kVerificationRetention);
  EXPECT_EQ(kept.front().id, run(3).id);
  EXPECT_EQ(kept.back(), last);
  auto rows = qv::test::run_coro(store_->list_all());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), kVerificationRetention);
  EXPECT_EQ(rows->front().id, run(3).id);
  EXPECT_EQ(rows->back(), last);
}

TEST_F(VerificationRetention, RestartFailsRunsLeftRunningAndPrefersTheTable) {
  // The table holds the run finished after the snapshot was taken; the snapshot still has it running.
  ASSERT_TRUE(qv::test::run_coro(store_->upsert(run(1, "failed"))));
  ASSERT_TRUE(qv::test::run_coro(store_->upsert(run(2, "running"))));
  world_.verifications.write([](std::vector<VerificationRun>& v) { v = {run(1, "running"), run(0, "running")}; });
  ASSERT_TRUE(qv::test::run_coro(hydrate_verifications(world_, services_)));

  auto runs = world_.verifications.copy();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].id, run(0).id);  // by creation time
  EXPECT_EQ(runs[1].status, "failed");
  EXPECT_EQ(runs[1].logs, "");        // finished normally, not cut off
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(runs[i].status, "failed");
    EXPECT_EQ(runs[i].logs, kVerificationInterrupted);
    EXPECT_TRUE(runs[i].completedAt);
  }
  auto rows = qv::test::run_coro(store_->list_all());
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_NE(r.status, "running") << r.id;
}

}  // namespace
}  // namespace qv::gateway
