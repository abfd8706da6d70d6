// The shared task creator over real stores: a create's task row and its feed rows reach the
// database as one job (one transaction, one commit) when both tables are in one database, and each
// table still gets its rows when they are not.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"
#include "gateway/tests/support/counting_database.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;

using test::CountingDatabase;

// Creates tasks through internal_create_task and counts how many write jobs reach each database,
// using a CountingDatabase wrapped around the real one. The task store and the feed store are
// given either the same wrapper or one each, which decides whether their rows can share a job.
// Each case then checks the job count, the stored rows and the feed held in the world. The helpers
// record failures without stopping, so the test body asserts on what they return before using it.
class TaskCreatorTest : public mirror_test::TempHome {
 protected:
  std::shared_ptr<CountingDatabase> open() {
    auto db = memory::open_database("memory", pools_.io());
    EXPECT_TRUE(db) << db.error().joined();
    return db ? std::make_shared<CountingDatabase>(*db) : nullptr;
  }
  int64_t count(memory::Database& db, const std::string& sql, memory::DbParams params = {}) {
    auto rows = run_coro(db.query(sql, std::move(params)));
    EXPECT_TRUE(rows) << rows.error().joined();
    // A failed or empty query gives -1, which no COUNT can equal, so the caller's comparison fails
    // as well.
    return rows && !rows->empty() ? (*rows)[0].integer(0).value_or(-1) : -1;
  }

  BlockingPools pools_;
};

TEST_F(TaskCreatorTest, ATaskAndItsFeedRowsAreOneJobOfTheirDatabase) {
  struct Case {
    std::string name;
    bool approval;
    bool one_database;
    int64_t feed_rows;
  };
  const std::vector<Case> cases = {
      {"plain", false, true, 1},
      {"needing approval", true, true, 2},
      {"feed table in another database", true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task_db = open();
    // Sharing the pointer is what puts both tables in one database; otherwise the feed gets a
    // wrapper with its own counter.
    auto feed_db = c.one_database ? task_db : open();
    ASSERT_TRUE(task_db && feed_db);
    WorldServices services;
    services.tasks = std::make_shared<TaskStore>(task_db);
    services.feed = std::make_shared<FeedStore>(feed_db);
    ASSERT_TRUE(run_coro(services.tasks->init_schema()));
    ASSERT_TRUE(run_coro(services.feed->init_schema()));
    ControlState world;
    world.file_pool = &pools_.io();

    // The counters are read after the schemas are set up, so only the jobs of the create itself
    // enter the differences below.
    const int task_jobs = task_db->write_jobs.load();
    const int feed_jobs = feed_db->write_jobs.load();
    CreateTaskRequest request;
    request.title = "Write once";
    request.requires_human_approval = c.approval;
    auto created =
        run_coro(internal_create_task(world, services, "default", std::nullopt, std::move(request)));
    ASSERT_TRUE(created) << created.error();

    // The number of rows makes no difference: with approval needed and one database, one task row
    // and two feed rows still arrive in a single job.
    EXPECT_EQ(task_db->write_jobs.load() - task_jobs, 1);
    // With a shared database this would read the same counter again, so the feed's own job is
    // checked only when it has a separate one.
    if (!c.one_database) {
      EXPECT_EQ(feed_db->write_jobs.load() - feed_jobs, 1);
    }
    EXPECT_EQ(count(*task_db, "SELECT COUNT(*) FROM control_tasks WHERE id = $1", {created->id}), 1);
    // The whole table can be counted without a filter because every case opens its own databases.
    EXPECT_EQ(count(*feed_db, "SELECT COUNT(*) FROM operator_feed"), c.feed_rows);
    // The world's feed holds the events in the table's order.
    auto feed = world.operator_feed.unlocked();
    ASSERT_EQ(feed.size(), static_cast<size_t>(c.feed_rows));
    EXPECT_EQ(feed.front().kind, OperatorFeedKind::TaskCreated);
    if (c.approval) {
      EXPECT_EQ(feed.back().kind, OperatorFeedKind::ApprovalNeeded);
    }
  }
}

}  // namespace
}  // namespace qv::gateway
