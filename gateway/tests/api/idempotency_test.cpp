// The answers of Idempotency-Keys are kept a day: the pruning deletes the older ones from the table
// and from the world in batches, and leaves the younger ones, and one sent again since, alone.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/blocking_pools.hpp"
#include "common/json/value.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/world_table_store.hpp"
#include "gateway/src/world/world_tables.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::api {
namespace {

using qv::test::run_coro;
using test_support::TempHome;

constexpr int64_t kNow = 1'900'000'000;

struct AnswersPruning : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    std::string why;
    const auto url = qv::test::test_database_url(GetParam(), home.data(), &why);
    if (!url) GTEST_SKIP() << why;
    auto opened = memory::open_database(*url, pools.io());
    ASSERT_TRUE(opened) << opened.error().joined();
    db = *opened;
    store = std::make_shared<WorldTableStore>(db, world_table_names());
    ASSERT_TRUE(run_coro(store->init_schema()));
    ASSERT_TRUE(run_coro(hydrate_world_tables(world, *store)));
    world.journal.attach(store, {});
  }

  void keep(const std::string& id, int64_t at) {
    std::string text = Json{{"at", at}, {"request", "r"}, {"status", 200}, {"body", id}}.dump();
    world.idempotent_answers.write([&](MapEditor<std::string>& answers) { answers.set(id, text, at); });
  }
  std::set<std::string> in_world() {
    std::set<std::string> ids;
    for (const auto& [id, text] : world.idempotent_answers.copy()) ids.insert(id);
    return ids;
  }
  std::set<std::string> in_table() {
    std::set<std::string> ids;
    auto rows = run_coro(store->list("world_idempotent_answers"));
    EXPECT_TRUE(rows) << rows.error().joined();
    if (rows)
      for (const auto& row : *rows) ids.insert(row.id);
    return ids;
  }

  TempHome home;
  BlockingPools pools;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<WorldTableStore> store;
  ControlState world;
};

TEST_P(AnswersPruning, DeletesWhatIsOlderThanADayInBatchesAndKeepsTheRest) {
  for (int i = 0; i < 5; ++i) keep("old-" + std::to_string(i), kNow - kIdempotentKeptSeconds - 1 - i * 3600);
  keep("young", kNow - 60);
  keep("at-the-edge", kNow - kIdempotentKeptSeconds);
  keep("again", kNow - kIdempotentKeptSeconds - 100);
  ASSERT_TRUE(run_coro(world.journal.commit_all()));
  // Sent again since: its new answer is in the world and not yet committed; the table's old row goes,
  // the world's new answer stays (and its commit writes its row anew).
  keep("again", kNow - 5);

  auto pruned = run_coro(prune_idempotent_answers(world, *store, kNow, 2));
  ASSERT_TRUE(pruned) << pruned.error().joined();
  EXPECT_EQ(*pruned, 6u);
  ASSERT_TRUE(run_coro(world.journal.commit_all()));
  const std::set<std::string> kept{"again", "at-the-edge", "young"};
  EXPECT_EQ(in_world(), kept);
  EXPECT_EQ(in_table(), kept);

  // Nothing old left: a second pass deletes nothing.
  auto again = run_coro(prune_idempotent_answers(world, *store, kNow, 2));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(in_table(), kept);
}

INSTANTIATE_TEST_SUITE_P(Engines, AnswersPruning, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway::api
