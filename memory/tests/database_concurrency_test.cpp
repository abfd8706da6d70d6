// The database as the gateway opens it, on each engine: read connections beside one writer, writes
// that arrive during a commit grouped into the next transaction, and the start-up setup transaction.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "memory/database.hpp"
#include "testing/postgres_server.hpp"
#include "testing/temp_dir.hpp"

namespace qv::memory {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A database at `url` on read and write threads of its own, and one thread running the callers.
class Fixture {
 public:
  explicit Fixture(std::string url) : url_(std::move(url)), guard_(asio::make_work_guard(io_)) {
    db = open();
    runner_ = std::thread([this] { io_.run(); });
  }
  ~Fixture() {
    db.reset();
    reads_.join();
    writes_.join();
    guard_.reset();
    runner_.join();
  }

  // Another handle on the same database, as a second process would have.
  std::shared_ptr<Database> open() {
    auto opened = open_database(url_, DatabaseThreads(reads_, writes_, 4));
    if (!opened) throw std::runtime_error(opened.error().joined());
    return *opened;
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> call) {
    return asio::co_spawn(io_, std::move(call), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> call) {
    return spawn(std::move(call)).get();
  }
  // Returns once every call spawned before it has started, and so has been handed to the database:
  // the one runner thread takes spawned coroutines in order.
  void settle() {
    auto marker = []() -> asio::awaitable<int> { co_return 0; };
    spawn(marker()).get();
  }

  std::shared_ptr<Database> db;

 private:
  std::string url_;
  asio::thread_pool reads_{4};
  asio::thread_pool writes_{1};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread runner_;
};

// Keeps the writer inside a transaction that has inserted `id` until released.
class HeldWriter {
 public:
  HeldWriter(Fixture& fx, std::string id) {
    std::function<Status(DbConnection&)> work = [this, id](DbConnection& c) -> Status {
      auto r = c.execute("INSERT INTO t (id) VALUES ($1)", {id});
      entered_.set_value();
      released_.wait();
      if (!r) return fail(std::move(r.error()));
      return {};
    };
    done_ = fx.spawn(fx.db->transaction(std::move(work)));
    entered_.get_future().wait();
  }
  ~HeldWriter() {
    if (done_.valid()) (void)release();
  }
  Status release() {
    release_.set_value();
    return done_.get();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::future<Status> done_;
};

// Each test runs on the file engine and on a PostgreSQL server.
class DatabaseConcurrency : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), tmp_.path(), &why);
    if (!url) GTEST_SKIP() << why;
    fx_ = std::make_unique<Fixture>(*url);
  }
  Fixture& fixture() { return *fx_; }
  bool on_sqlite() const { return GetParam() == qv::test::kSqliteEngine; }

 private:
  qv::test::TempDir tmp_;
  std::unique_ptr<Fixture> fx_;
};

std::vector<std::string> ids(Fixture& fx, Database& db) {
  auto rows = fx.run(db.query("SELECT id FROM t ORDER BY id"));
  if (!rows) throw std::runtime_error(rows.error().joined());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(*r.text(0));
  return out;
}

TEST_P(DatabaseConcurrency, AReadIsAnsweredWhileALongWriteTransactionRuns) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  ASSERT_TRUE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('before')")));

  HeldWriter writer(fx, "during");
  auto read = fx.spawn(fx.db->query("SELECT id FROM t ORDER BY id"));
  const bool answered = read.wait_for(10s) == std::future_status::ready;
  ASSERT_TRUE(writer.release());
  ASSERT_TRUE(answered) << "the read waited for the writer's transaction";
  auto rows = read.get();
  ASSERT_TRUE(rows) << rows.error().joined();
  // It saw what was committed, not the transaction still open.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].text(0), "before");
  // Once answered, the write is visible to the next read.
  EXPECT_EQ(ids(fx, *fx.db), (std::vector<std::string>{"before", "during"}));
}

// Short reads run where they are asked; one that runs long must not keep that thread from answering
// others, and must still come back whole.
TEST_P(DatabaseConcurrency, ALongReadLeavesTheAskingThreadFreeAndIsAnsweredWhole) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  ASSERT_TRUE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('a')")));
  const std::string count_far =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000) SELECT count(*), sum(x) "
      "FROM c";
  for (int round = 0; round < 2; ++round) {
    auto long_read = fx.spawn(fx.db->query(count_far));
    auto short_read = fx.spawn(fx.db->query("SELECT id FROM t"));
    ASSERT_EQ(short_read.wait_for(30s), std::future_status::ready);
    EXPECT_NE(long_read.wait_for(0s), std::future_status::ready) << "round " << round;
    auto few = short_read.get();
    ASSERT_TRUE(few) << few.error().joined();
    ASSERT_EQ(few->size(), 1u);
    auto rows = long_read.get();
    ASSERT_TRUE(rows) << rows.error().joined();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].integer(0), 400000);
    EXPECT_EQ((*rows)[0].integer(1), int64_t{400000} * 400001 / 2);
  }
  auto bad = fx.run(fx.db->query("SELECT missing FROM t"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().joined().find(on_sqlite() ? "no such column" : "does not exist"), std::string::npos)
      << bad.error().joined();
}

TEST_P(DatabaseConcurrency, AQueryThatWritesGoesToTheWriter) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  auto returned = fx.run(fx.db->query("INSERT INTO t (id) VALUES ('x') RETURNING id"));
  ASSERT_TRUE(returned) << returned.error().joined();
  ASSERT_EQ(returned->size(), 1u);
  EXPECT_EQ(ids(fx, *fx.db), std::vector<std::string>{"x"});
}

TEST_P(DatabaseConcurrency, AFailingWriteInAGroupFailsOnlyItsCaller) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));

  // Everything sent while the writer is held goes into the next transaction together.
  HeldWriter writer(fx, "held");
  const std::vector<std::string> keys{"k0", "k1", "k2", "k0", "k4", "k5"};
  std::vector<std::future<Result<uint64_t>>> inserts;
  for (const auto& k : keys) inserts.push_back(fx.spawn(fx.db->execute("INSERT INTO t (id) VALUES ($1)", {k})));
  // A multi-statement transaction that fails keeps none of its statements; one that succeeds keeps all.
  std::function<Status(DbConnection&)> refused = [](DbConnection& c) -> Status {
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('r1')"); !r) return fail(std::move(r.error()));
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('r2')"); !r) return fail(std::move(r.error()));
    return fail("refused by the caller");
  };
  std::function<Status(DbConnection&)> kept = [](DbConnection& c) -> Status {
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('s1')"); !r) return fail(std::move(r.error()));
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('s2')"); !r) return fail(std::move(r.error()));
    return {};
  };
  std::function<Status(DbConnection&)> throws = [](DbConnection& c) -> Status {
    (void)c.execute("INSERT INTO t (id) VALUES ('x1')");
    throw std::runtime_error("boom");
  };
  auto refused_done = fx.spawn(fx.db->transaction(std::move(refused)));
  auto kept_done = fx.spawn(fx.db->transaction(std::move(kept)));
  auto throws_done = fx.spawn(fx.db->transaction(std::move(throws)));
  auto bad_sql = fx.spawn(fx.db->execute("INSERT INTO missing (id) VALUES ('m')"));
  fx.settle();
  ASSERT_TRUE(writer.release());

  for (size_t i = 0; i < keys.size(); ++i) {
    auto r = inserts[i].get();
    if (i == 3) {
      ASSERT_FALSE(r) << "a duplicate key was accepted";
      EXPECT_NE(r.error().joined().find(on_sqlite() ? "UNIQUE" : "unique"), std::string::npos) << r.error().joined();
    } else {
      EXPECT_TRUE(r) << keys[i] << ": " << r.error().joined();
    }
  }
  auto refused_status = refused_done.get();
  ASSERT_FALSE(refused_status);
  EXPECT_EQ(refused_status.error().message(), "refused by the caller");
  EXPECT_TRUE(kept_done.get());
  EXPECT_FALSE(throws_done.get());
  EXPECT_FALSE(bad_sql.get());

  const std::vector<std::string> expected{"held", "k0", "k1", "k2", "k4", "k5", "s1", "s2"};
  EXPECT_EQ(ids(fx, *fx.db), expected);
  // And durable: another handle on the file reads the same.
  auto other = fx.open();
  EXPECT_EQ(ids(fx, *other), expected);
}

TEST_P(DatabaseConcurrency, ManyConcurrentWritersAreAllAnsweredAndKept) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  std::vector<std::future<Result<uint64_t>>> inserts;
  for (int i = 0; i < 500; ++i) {
    inserts.push_back(fx.spawn(fx.db->execute("INSERT INTO t (id) VALUES ($1)", {std::to_string(1000 + i)})));
  }
  for (auto& f : inserts) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(*r, 1u);
  }
  EXPECT_EQ(ids(fx, *fx.open()).size(), 500u);
}

TEST_P(DatabaseConcurrency, TheSetupIsCommittedAtItsEndAndSeenByItsOwnQueries) {
  Fixture& fx = fixture();
  auto other = fx.open();
  ASSERT_TRUE(fx.run(fx.db->begin_setup()));
  ASSERT_TRUE(fx.run(define_schema(*fx.db, "t", 1, {"CREATE TABLE t (id TEXT PRIMARY KEY)"}, "T")));
  ASSERT_TRUE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('a')")));
  // A failing statement during setup fails its caller only.
  EXPECT_FALSE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('a')")));
  EXPECT_EQ(ids(fx, *fx.db), std::vector<std::string>{"a"});
  EXPECT_EQ(*fx.run(schema_version(*fx.db, "t")), 1);
  // Nothing of it is visible outside before the end.
  EXPECT_FALSE(fx.run(other->query("SELECT id FROM t"))) << "the table was seen before the setup ended";

  ASSERT_TRUE(fx.run(fx.db->end_setup()));
  EXPECT_EQ(ids(fx, *other), std::vector<std::string>{"a"});
  // After the setup, writes are answered durable again, one transaction per group.
  ASSERT_TRUE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('b')")));
  EXPECT_EQ(ids(fx, *other), (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseConcurrency,
                         ::testing::Values(std::string(qv::test::kSqliteEngine), std::string(qv::test::kPostgresEngine)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::memory
