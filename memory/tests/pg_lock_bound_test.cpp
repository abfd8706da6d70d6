// A table another session of the server holds locked, as an operator's psql holding `LOCK TABLE`: a
// write of it gives up after the lock bound, in words that name the lock rather than a silent server,
// and the writer goes on with writes of other tables meanwhile.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "memory/database.hpp"
#include "memory/pg_session.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::memory::pg {
namespace {

using qv::test::run_coro;
using Clock = std::chrono::steady_clock;

TEST(PgLockBound, AWriteOfALockedTableIsRefusedInWordsWhileOthersGoOn) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << why;
  const std::string url = server->fresh_schema_url();
  BlockingPools pools;
  auto db = open_database(url, pools.io());
  ASSERT_TRUE(db) << db.error().joined();
  ASSERT_TRUE(run_coro((*db)->execute("CREATE TABLE locked_one (id TEXT PRIMARY KEY)")));
  ASSERT_TRUE(run_coro((*db)->execute("CREATE TABLE free_one (id TEXT PRIMARY KEY)")));

  auto lock = qv::test::HeldTableLock::take(url, "locked_one", &why);
  ASSERT_TRUE(lock) << why;
  const auto from = Clock::now();
  auto refused = run_coro((*db)->execute("INSERT INTO locked_one (id) VALUES ('a')"));
  const auto took = Clock::now() - from;
  ASSERT_FALSE(refused) << "a write of a table another session holds locked went through";
  EXPECT_TRUE(lock_held_by_another(refused.error().joined())) << refused.error().joined();
  EXPECT_EQ(failure_cause(refused.error().joined()),
            "another session of the database server holds a lock on its table");
  // Bounded by the lock bound, well before the statement bound would have cut it.
  EXPECT_LT(took, std::chrono::milliseconds(kStatementBoundMs)) << "the write waited for the statement bound";
  EXPECT_TRUE(run_coro((*db)->execute("INSERT INTO free_one (id) VALUES ('a')")))
      << "a write of another table was held up";

  lock->release();
  EXPECT_TRUE(run_coro((*db)->execute("INSERT INTO locked_one (id) VALUES ('a')")));
}

}  // namespace
}  // namespace qv::memory::pg
