// One process per database, on each engine: a handle that holds the database keeps a second from
// taking it and names itself to it; the database is free again once the holder is gone. On the
// server, the writer takes the lock again after its connection was lost, and stops writing for good
// when another process took the database meanwhile.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "memory/database.hpp"
#include "testing/database_engines.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::memory {
namespace database_holder_test {

using qv::test::run_coro;
using namespace std::chrono_literals;

DatabaseHolder gateway(const std::string& host, int64_t pid) {
  return DatabaseHolder{host, pid, "2024-05-01T10:00:00.000000000+00:00"};
}

std::shared_ptr<Database> open_or_fail(const std::string& url, BlockingPools& pools) {
  auto db = open_database(url, pools.io());
  if (!db) throw std::runtime_error(db.error().joined());
  return *db;
}

// The server process of the handle's writer session.
int64_t writer_pid(Database& db) {
  int64_t pid = -1;
  std::function<Status(DbConnection&)> work = [&](DbConnection& c) -> Status {
    auto rows = c.query("SELECT pg_backend_pid()");
    if (!rows) return fail(std::move(rows.error()));
    pid = rows->front().integer(0).value_or(-1);
    return {};
  };
  EXPECT_TRUE(run_coro(db.transaction(std::move(work))));
  return pid;
}

// Ends the server session `pid` from the handle `by`, and waits until it is gone.
void end_session(Database& by, int64_t pid) {
  auto ended = run_coro(by.query("SELECT pg_terminate_backend(CAST($1 AS INTEGER))", {pid}));
  ASSERT_TRUE(ended) << ended.error().joined();
  const bool gone = qv::test::eventually(
      [&] {
        auto left = run_coro(by.query("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1", {pid}));
        return left && left->front().integer(0) == 0;
      },
      qv::test::patience(), 10ms);
  if (!gone) ADD_FAILURE() << "server session " << pid << " did not end";
}

// The first write `db` answers, tried until one is answered without a lost connection (the first
// write after a session was ended from outside meets the loss).
Status first_answer(Database& db, const std::string& id) {
  Status last = fail("never tried");
  qv::test::eventually(
      [&] {
        auto r = run_coro(db.execute("INSERT INTO t (id) VALUES ($1)", {id}));
        last = r ? Status{} : Status(tl::unexpected(r.error()));
        return last || last.error().joined().find("connection to the database was lost") == std::string::npos;
      },
      qv::test::patience(), 100ms);
  return last;
}

// Whether, within a wait's bound, no session holds the lock of the schema's holder.
bool lock_let_go(Database& db) {
  bool failed = false;
  const bool free = qv::test::eventually(
      [&] {
        auto held =
            run_coro(db.query("SELECT COUNT(*) FROM pg_locks l, gateway_holder h WHERE l.locktype = "
                              "'advisory' AND l.granted AND "
                              "l.objsubid = 1 AND l.classid = ((h.lock_key >> 32) & 4294967295)::oid AND "
                              "l.objid = (h.lock_key & "
                              "4294967295)::oid"));
        if (!held) {
          ADD_FAILURE() << held.error().joined();
          failed = true;
          return true;
        }
        return held->front().integer(0) == 0;
      },
      qv::test::patience(), 10ms);
  return free && !failed;
}

class DatabaseHolderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir_.path(), &why);
    if (!url) GTEST_SKIP() << why;
    url_ = *url;
  }
  qv::test::TempDir dir_;
  std::string url_;
  BlockingPools pools_;
};

TEST_P(DatabaseHolderTest, ASecondHandleIsRefusedNamingTheHolderUntilTheHolderIsGone) {
  auto first = open_or_fail(url_, pools_);
  auto second = open_or_fail(url_, pools_);
  const auto me = gateway("alpha", 101);
  const auto other = gateway("beta", 202);
  auto held = run_coro(first->hold(me));
  ASSERT_TRUE(held) << held.error().joined();
  EXPECT_FALSE(*held) << "the first handle was refused";
  // Asking again on the handle that holds it changes nothing.
  auto again = run_coro(first->hold(me));
  ASSERT_TRUE(again) << again.error().joined();
  EXPECT_FALSE(*again);

  auto refused = run_coro(second->hold(other));
  ASSERT_TRUE(refused) << refused.error().joined();
  ASSERT_TRUE(*refused) << "a second handle took a database another holds";
  EXPECT_EQ(**refused, me);
  EXPECT_FALSE((*refused)->lock.empty());
  EXPECT_EQ(describe_holder(**refused), "host alpha, pid 101, since 2024-05-01T10:00:00.000000000+00:00");
  // The holder writes on as before.
  ASSERT_TRUE(run_coro(first->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  ASSERT_TRUE(run_coro(first->execute("INSERT INTO t (id) VALUES ('x')")));

  first.reset();
  auto taken = run_coro(second->hold(other));
  ASSERT_TRUE(taken) << taken.error().joined();
  EXPECT_FALSE(*taken) << "the database stayed held after its holder was gone";
  auto third = open_or_fail(url_, pools_);
  auto named = run_coro(third->hold(me));
  ASSERT_TRUE(named && *named);
  EXPECT_EQ(**named, other);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseHolderTest, qv::test::database_engines(), qv::test::engine_name);

TEST(DatabaseHolder, AnInMemoryDatabaseIsAlwaysItsHandlesOwn) {
  BlockingPools pools;
  auto db = open_or_fail("memory", pools);
  auto held = run_coro(db->hold(gateway("alpha", 1)));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

TEST(PostgresHolder, SchemasOfOneServerAreHeldApart) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  auto a = open_or_fail(server->fresh_schema_url(), pools);
  auto b = open_or_fail(server->fresh_schema_url(), pools);
  for (auto* db : {a.get(), b.get()}) {
    auto held = run_coro(db->hold(gateway("alpha", 1)));
    ASSERT_TRUE(held) << held.error().joined();
    EXPECT_FALSE(*held);
  }
}

// The writer's session ended from outside: the writer's next connection takes the lock again, so a
// second handle is still refused, and writes go on.
TEST(PostgresHolder, TheWriterTakesTheLockAgainOnItsNewConnection) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  const std::string url = server->fresh_schema_url();
  auto db = open_or_fail(url, pools);
  auto outside = open_or_fail(url, pools);
  ASSERT_TRUE(run_coro(db->hold(gateway("alpha", 1))));
  ASSERT_TRUE(run_coro(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  const int64_t before = writer_pid(*db);
  end_session(*outside, before);

  auto written = first_answer(*db, "after");
  ASSERT_TRUE(written) << written.error().joined();
  EXPECT_NE(writer_pid(*db), before);
  auto refused = run_coro(outside->hold(gateway("beta", 2)));
  ASSERT_TRUE(refused && *refused) << "the lock was not taken again after the reconnect";
  EXPECT_EQ(**refused, gateway("alpha", 1));
}

// While the writer's connection was down another process took the database: the writer refuses
// every write from then on, naming who holds it, even after that process let go again; reads go on.
TEST(PostgresHolder, AWriterWhoseDatabaseWasTakenMeanwhileStopsWriting) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  const std::string url = server->fresh_schema_url();
  auto db = open_or_fail(url, pools);
  auto other = open_or_fail(url, pools);
  ASSERT_TRUE(run_coro(db->hold(gateway("alpha", 1))));
  ASSERT_TRUE(run_coro(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  end_session(*other, writer_pid(*db));
  auto taken = run_coro(other->hold(gateway("beta", 2)));
  ASSERT_TRUE(taken) << taken.error().joined();
  ASSERT_FALSE(*taken) << "the lock of a session that ended was not let go";

  auto refused = first_answer(*db, "stale");
  ASSERT_FALSE(refused) << "a gateway wrote beside the one that holds the database";
  EXPECT_EQ(failure_cause(refused.error().joined()), "another gateway holds the database")
      << refused.error().joined();
  EXPECT_NE(refused.error().joined().find("host beta, pid 2"), std::string::npos) << refused.error().joined();

  other.reset();
  ASSERT_TRUE(lock_let_go(*db)) << "the other handle's lock outlived it";
  EXPECT_FALSE(run_coro(db->execute("INSERT INTO t (id) VALUES ('later')")))
      << "the writer went back to writing";
  auto rows = run_coro(db->query("SELECT COUNT(*) FROM t"));
  ASSERT_TRUE(rows) << rows.error().joined();
  EXPECT_EQ(rows->front().integer(0), 0);
}

}  // namespace database_holder_test
}  // namespace qv::memory
