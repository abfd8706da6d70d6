// The database as the gateway opens it, on each engine: read connections beside one writer, writes
// that arrive during a commit grouped into the next transaction, and the start-up setup transaction.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "memory/database.hpp"
#include "testing/database_engines.hpp"
#include "testing/postgres_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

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

// Keeps PostgreSQL's advisory lock 7 in a transaction of a second handle on the database until
// released: a statement that asks for the lock waits for that.
class HeldLock {
 public:
  explicit HeldLock(Fixture& fx) : other_(fx.open()) {
    std::function<Status(DbConnection&)> work = [this](DbConnection& c) -> Status {
      auto r = c.query("SELECT pg_advisory_xact_lock(7)");
      entered_.set_value();
      released_.wait();
      if (!r) return fail(std::move(r.error()));
      return {};
    };
    done_ = fx.spawn(other_->transaction(std::move(work)));
    entered_.get_future().wait();
  }
  ~HeldLock() {
    if (done_.valid()) (void)release();
  }
  Status release() {
    release_.set_value();
    return done_.get();
  }

 private:
  std::shared_ptr<Database> other_;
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
  const bool answered = read.wait_for(qv::test::patience()) == std::future_status::ready;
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
  // PostgreSQL counts that far in a tenth of a second, less than a short read can take on a loaded
  // machine: its read also waits for a lock held until the short read is answered, so it is the long
  // one there however the machine shares its time.
  const std::string count_far =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000) SELECT count(*), "
      "sum(x) "
      "FROM c" +
      std::string(on_sqlite() ? "" : " CROSS JOIN (SELECT pg_advisory_xact_lock_shared(7)) AS pause");
  for (int round = 0; round < 2; ++round) {
    std::optional<HeldLock> held;
    if (!on_sqlite()) held.emplace(fx);
    auto long_read = fx.spawn(fx.db->query(count_far));
    auto short_read = fx.spawn(fx.db->query("SELECT id FROM t"));
    ASSERT_EQ(short_read.wait_for(qv::test::patience()), std::future_status::ready);
    EXPECT_NE(long_read.wait_for(0s), std::future_status::ready) << "round " << round;
    if (held) {
      ASSERT_TRUE(held->release());
    }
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
  for (const auto& k : keys)
    inserts.push_back(fx.spawn(fx.db->execute("INSERT INTO t (id) VALUES ($1)", {k})));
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
      EXPECT_NE(r.error().joined().find(on_sqlite() ? "UNIQUE" : "unique"), std::string::npos)
          << r.error().joined();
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

// A job's statements go to the server together where they can; each still sees what the ones
// before it changed, and the job's counts and rows are those its statements really had.
TEST_P(DatabaseConcurrency, AJobOfSeveralStatementsLandsWholeAndSeesItsOwnChanges) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY, n BIGINT)")));
  ASSERT_TRUE(fx.run(fx.db->execute("INSERT INTO t (id, n) VALUES ('old', 5)")));
  std::vector<uint64_t> changed;
  DbRows seen;
  std::function<Status(DbConnection&)> job = [&](DbConnection& c) -> Status {
    for (const char* id : {"a", "b", "c"}) {
      auto r = c.execute("INSERT INTO t (id, n) VALUES ($1, 1)", {std::string(id)});
      if (!r) return fail(std::move(r.error()));
      changed.push_back(*r);
    }
    auto bumped = c.execute("UPDATE t SET n = n + 1 WHERE n < $1", {int64_t{5}});
    if (!bumped) return fail(std::move(bumped.error()));
    changed.push_back(*bumped);
    if (auto r = c.execute("DELETE FROM t WHERE id = $1", {std::string("old")}); !r) {
      return fail(std::move(r.error()));
    } else {
      changed.push_back(*r);
    }
    auto rows = c.query("SELECT id, n FROM t ORDER BY id");
    if (!rows) return fail(std::move(rows.error()));
    seen = std::move(*rows);
    return {};
  };
  auto done = fx.run(fx.db->transaction(std::move(job)));
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_EQ(changed, (std::vector<uint64_t>{1, 1, 1, 3, 1}));
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& row : seen) EXPECT_EQ(row.integer(1), 2) << *row.text(0);
  auto other = fx.open();
  EXPECT_EQ(ids(fx, *other), (std::vector<std::string>{"a", "b", "c"}));
}

// A statement that fails inside a job: the job hears that statement's own error, nothing of the job
// stays, its neighbours in the same transaction keep theirs, and the writer goes on.
TEST_P(DatabaseConcurrency, AFailingStatementLeavesNothingOfItsJobAndTheNextJobWorks) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  for (const auto& sql : qv::test::refusing_trigger(GetParam(), "no_bad", "INSERT", "t", "NEW.id = 'bad'",
                                                    "no bad rows here")) {
    ASSERT_TRUE(fx.run(fx.db->execute(sql)));
  }
  std::vector<std::string> expected{};
  for (size_t failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE("failing statement " + std::to_string(failing));
    const std::string round = std::to_string(failing);
    std::future<Status> job;
    std::future<Result<uint64_t>> before, after;
    {
      HeldWriter writer(fx, "held" + round);
      before = fx.spawn(fx.db->execute("INSERT INTO t (id) VALUES ($1)", {"before" + round}));
      std::function<Status(DbConnection&)> work = [round, failing](DbConnection& c) -> Status {
        for (size_t i = 0; i < 3; ++i) {
          const std::string id = i == failing ? "bad" : "job" + round + "-" + std::to_string(i);
          if (auto r = c.execute("INSERT INTO t (id) VALUES ($1)", {id}); !r)
            return fail(std::move(r.error()));
        }
        return {};
      };
      job = fx.spawn(fx.db->transaction(std::move(work)));
      after = fx.spawn(fx.db->execute("INSERT INTO t (id) VALUES ($1)", {"after" + round}));
      fx.settle();
      ASSERT_TRUE(writer.release());
    }
    auto status = job.get();
    ASSERT_FALSE(status) << "the job with a refused row was answered as a success";
    EXPECT_NE(status.error().joined().find("no bad rows here"), std::string::npos) << status.error().joined();
    EXPECT_TRUE(before.get());
    EXPECT_TRUE(after.get());
    auto next = fx.run(fx.db->execute("INSERT INTO t (id) VALUES ($1)", {"next" + round}));
    EXPECT_TRUE(next) << next.error().joined();
    for (const char* kept : {"held", "before", "after", "next"}) expected.push_back(kept + round);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids(fx, *fx.open()), expected);
  }
}

// A job may let a statement fail and go on: the failed statement alone is undone, whether it came
// first in the job or right after a savepoint of the job's own.
TEST_P(DatabaseConcurrency, AJobGoesOnAfterAStatementItLetFail) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  ASSERT_TRUE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('taken')")));
  std::vector<bool> outcomes;
  std::function<Status(DbConnection&)> work = [&](DbConnection& c) -> Status {
    auto insert = [&](const char* id) {
      outcomes.push_back(c.execute("INSERT INTO t (id) VALUES ($1)", {std::string(id)}).has_value());
    };
    insert("taken");
    insert("first");
    if (auto s = c.execute("SAVEPOINT mine"); !s) return fail(std::move(s.error()));
    insert("taken");
    insert("second");
    if (auto s = c.execute("RELEASE mine"); !s) return fail(std::move(s.error()));
    insert("taken");
    return {};
  };
  auto done = fx.run(fx.db->transaction(std::move(work)));
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_EQ(outcomes, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(ids(fx, *fx.open()), (std::vector<std::string>{"first", "second", "taken"}));
}

// However a job leaves the transaction (here by ignoring a savepoint command the engine refused),
// no caller is told its change is kept unless it is there to be read afterwards.
TEST_P(DatabaseConcurrency, ACallerToldSuccessFindsItsChangeKept) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  std::future<Status> careless, careful;
  {
    HeldWriter writer(fx, "held");
    std::function<Status(DbConnection&)> ignores = [](DbConnection& c) -> Status {
      if (auto r = c.execute("INSERT INTO t (id) VALUES ('careless')"); !r) return fail(std::move(r.error()));
      (void)c.execute("RELEASE never_made");
      return {};
    };
    std::function<Status(DbConnection&)> checks = [](DbConnection& c) -> Status {
      if (auto r = c.execute("INSERT INTO t (id) VALUES ('careful')"); !r) return fail(std::move(r.error()));
      return {};
    };
    careless = fx.spawn(fx.db->transaction(std::move(ignores)));
    careful = fx.spawn(fx.db->transaction(std::move(checks)));
    fx.settle();
    (void)writer.release();
  }
  const bool careless_ok = careless.get().has_value();
  const bool careful_ok = careful.get().has_value();
  const std::vector<std::string> stored = ids(fx, *fx.open());
  auto kept = [&](const std::string& id) {
    return std::find(stored.begin(), stored.end(), id) != stored.end();
  };
  EXPECT_EQ(careless_ok, kept("careless"));
  EXPECT_EQ(careful_ok, kept("careful"));
  // The writer goes on either way.
  ASSERT_TRUE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('later')")));
  const std::vector<std::string> after = ids(fx, *fx.open());
  EXPECT_NE(std::find(after.begin(), after.end(), "later"), after.end());
}

// A short transaction with the writer idle runs on the asking thread (on the file engine; the
// server's writer keeps its own thread) and is kept like any other.
TEST_P(DatabaseConcurrency, AShortTransactionWithTheWriterIdleIsKept) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  std::thread::id asked_on, ran_on;
  if (on_sqlite()) {
    // The writer answers a job before its thread sees the queue empty and goes idle: on a loaded
    // machine the next ask can find it still busy and queue. Wait until an empty transaction runs
    // on the asking thread, the writer then idle for the ask below.
    qv::test::eventually(
        [&] {
          std::thread::id here, there;
          auto empty = [&]() -> asio::awaitable<Status> {
            here = std::this_thread::get_id();
            co_return co_await fx.db->short_transaction([&](DbConnection&) -> Status {
              there = std::this_thread::get_id();
              return {};
            });
          };
          const Status ran = fx.run(empty());
          EXPECT_TRUE(ran) << ran.error().joined();
          return !ran || here == there;
        },
        qv::test::patience(), std::chrono::milliseconds(5));
  }
  auto ask = [&]() -> asio::awaitable<Status> {
    asked_on = std::this_thread::get_id();
    co_return co_await fx.db->short_transaction([&](DbConnection& c) -> Status {
      ran_on = std::this_thread::get_id();
      if (auto r = c.execute("INSERT INTO t (id) VALUES ('a')"); !r) return fail(std::move(r.error()));
      if (auto r = c.execute("INSERT INTO t (id) VALUES ('b')"); !r) return fail(std::move(r.error()));
      return {};
    });
  };
  ASSERT_TRUE(fx.run(ask()));
  if (on_sqlite()) {
    EXPECT_EQ(ran_on, asked_on);
  } else {
    EXPECT_NE(ran_on, asked_on);
  }
  const std::vector<std::string> both{"a", "b"};
  EXPECT_EQ(ids(fx, *fx.open()), both);

  // One that fails keeps nothing, and the writer goes on.
  std::function<Status(DbConnection&)> refused = [](DbConnection& c) -> Status {
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('r')"); !r) return fail(std::move(r.error()));
    return fail("refused by the caller");
  };
  auto refused_status = fx.run(fx.db->short_transaction(std::move(refused)));
  ASSERT_FALSE(refused_status);
  EXPECT_EQ(refused_status.error().message(), "refused by the caller");
  ASSERT_TRUE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('c')")));
  const std::vector<std::string> three{"a", "b", "c"};
  EXPECT_EQ(ids(fx, *fx.open()), three);
}

// With the writer busy, a short transaction waits its turn with the others; and writes asked for
// while one runs on its caller's thread are answered after it.
TEST_P(DatabaseConcurrency, AShortTransactionWithTheWriterBusyQueuesAndWritesAfterItAreAnswered) {
  Fixture& fx = fixture();
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  {
    HeldWriter writer(fx, "held");
    std::function<Status(DbConnection&)> short_one = [](DbConnection& c) -> Status {
      if (auto r = c.execute("INSERT INTO t (id) VALUES ('queued')"); !r) return fail(std::move(r.error()));
      return {};
    };
    auto queued = fx.spawn(fx.db->short_transaction(std::move(short_one)));
    auto beside = fx.spawn(fx.db->execute("INSERT INTO t (id) VALUES ('beside')"));
    fx.settle();
    ASSERT_TRUE(writer.release());
    EXPECT_TRUE(queued.get());
    EXPECT_TRUE(beside.get());
  }

  // Writes from another thread arrive while the short transaction holds the writer on this one.
  asio::io_context other;
  std::promise<void> asking;
  std::future<Result<uint64_t>> late;
  std::thread runs;
  std::function<Status(DbConnection&)> slow = [&](DbConnection& c) -> Status {
    auto late_write = [&]() -> asio::awaitable<Result<uint64_t>> {
      asking.set_value();
      co_return co_await fx.db->execute("INSERT INTO t (id) VALUES ('late')");
    };
    late = asio::co_spawn(other, late_write(), asio::use_future);
    runs = std::thread([&] { other.run(); });
    asking.get_future().wait();
    // Long enough for the late write to reach the writer's queue in practice; were it later, it
    // would only find the writer idle.
    std::this_thread::sleep_for(20ms);
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('slow')"); !r) return fail(std::move(r.error()));
    return {};
  };
  EXPECT_TRUE(fx.run(fx.db->short_transaction(std::move(slow))));
  auto late_result = late.get();
  runs.join();
  ASSERT_TRUE(late_result) << late_result.error().joined();
  const std::vector<std::string> all{"beside", "held", "late", "queued", "slow"};
  EXPECT_EQ(ids(fx, *fx.open()), all);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseConcurrency,
                         ::testing::Values(std::string(qv::test::kSqliteEngine),
                                           std::string(qv::test::kPostgresEngine)),
                         [](const auto& info) { return info.param; });

// Ends the server's session `pid` (as a server restart or an operator would) from `other`, and
// returns once the server no longer lists it.
void end_session(Fixture& fx, Database& other, int64_t pid) {
  ASSERT_GT(pid, 0);
  auto ended = fx.run(other.query("SELECT pg_terminate_backend(CAST($1 AS INTEGER))", {pid}));
  ASSERT_TRUE(ended) << ended.error().joined();
  qv::test::eventually(
      [&] {
        auto left = fx.run(other.query("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1", {pid}));
        return left && left->front().integer(0) == 0;
      },
      qv::test::patience(), 10ms);
}

// The server end of the writer's connection ended while a job is under way (as when the server
// restarts or kills its session): before one of the job's statements, or after its last one and
// before its commit. The job must be answered as failed, nothing of it may land, not even a
// statement run after the loss, and the writer must work again on a new connection.
// The writer on the shared PostgreSQL server, a table `t` made, and a second handle on the database
// to watch and cut the writer's session from.
class PostgresWriterLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto* server = qv::test::PostgresServer::shared(&why);
    if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
    fx_ = std::make_unique<Fixture>(server->fresh_schema_url());
    ASSERT_TRUE(fx_->run(fx_->db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
    other_ = fx_->open();
  }

  std::unique_ptr<Fixture> fx_;
  std::shared_ptr<Database> other_;
};

TEST_F(PostgresWriterLoss, AConnectionLostMidJobFailsTheJobAndTheNextJobWorks) {
  Fixture& fx = *fx_;
  auto& other = other_;
  struct Case {
    const char* name;
    bool statement_after_loss;
    bool together = false;  // the statements after the loss handed over together (execute_each)
  } cases[] = {
      {"before-a-statement", true}, {"before-the-commit", false}, {"before-statements-together", true, true}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    std::promise<int64_t> backend;
    std::promise<void> cut;
    std::shared_future<void> was_cut = cut.get_future().share();
    std::function<Status(DbConnection&)> work = [&](DbConnection& conn) -> Status {
      if (auto r = conn.execute("INSERT INTO t (id) VALUES ($1)", {name + "-1"}); !r)
        return fail(std::move(r.error()));
      auto pid = conn.query("SELECT pg_backend_pid()");
      backend.set_value(pid && !pid->empty() ? pid->front().integer(0).value_or(-1) : -1);
      was_cut.wait();
      if (c.together) {
        // Refused as a whole: none of them has an outcome of its own to answer.
        auto ran = conn.execute_each({{"INSERT INTO t (id) VALUES ($1)", {name + "-2"}},
                                      {"INSERT INTO t (id) VALUES ($1)", {name + "-3"}}});
        EXPECT_FALSE(ran) << "statements sent over a lost connection were answered one by one";
      } else if (c.statement_after_loss) {
        // A job that goes on after a failed statement (as the feed's rows do) must not find its
        // later statements committed on their own.
        (void)conn.execute("INSERT INTO t (id) VALUES ($1)", {name + "-2"});
        (void)conn.execute("INSERT INTO t (id) VALUES ($1)", {name + "-3"});
      }
      return {};
    };
    auto done = fx.spawn(fx.db->transaction(std::move(work)));
    end_session(fx, *other, backend.get_future().get());
    cut.set_value();
    if (HasFatalFailure()) return;
    auto status = done.get();
    EXPECT_FALSE(status) << "a job whose connection was lost was answered as a success";
    auto next = fx.run(fx.db->execute("INSERT INTO t (id) VALUES ($1)", {name + "-next"}));
    EXPECT_TRUE(next) << next.error().joined();
    expected.push_back(name + "-next");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids(fx, *other), expected);
  }
}

// Lone statements queued side by side are sent to the server together. When the connection is lost
// before they go, none of them is answered as kept, and neither is the job before them in the same
// transaction, whose change went with the connection.
TEST_F(PostgresWriterLoss, StatementsSentTogetherOverALostConnectionFailWithTheJobsBeforeThem) {
  Fixture& fx = *fx_;
  auto& other = other_;

  std::promise<int64_t> backend;
  std::promise<void> cut;
  std::shared_future<void> was_cut = cut.get_future().share();
  std::function<Status(DbConnection&)> before = [&](DbConnection& conn) -> Status {
    if (auto r = conn.execute("INSERT INTO t (id) VALUES ('before')"); !r) return fail(std::move(r.error()));
    auto pid = conn.query("SELECT pg_backend_pid()");
    backend.set_value(pid && !pid->empty() ? pid->front().integer(0).value_or(-1) : -1);
    was_cut.wait();
    return {};
  };
  // Held, so that the job and the statements queue up and are drained as one transaction.
  std::optional<HeldWriter> writer(std::in_place, fx, "held");
  auto before_done = fx.spawn(fx.db->transaction(std::move(before)));
  std::vector<std::future<Result<uint64_t>>> inserts;
  for (int i = 0; i < 4; ++i) {
    inserts.push_back(fx.spawn(fx.db->execute("INSERT INTO t (id) VALUES ($1)", {"s" + std::to_string(i)})));
  }
  fx.settle();
  ASSERT_TRUE(writer->release());
  writer.reset();

  end_session(fx, *other, backend.get_future().get());
  cut.set_value();
  if (HasFatalFailure()) return;

  EXPECT_FALSE(before_done.get()) << "the job before the statements was answered as kept";
  for (auto& f : inserts)
    EXPECT_FALSE(f.get()) << "a statement sent over a lost connection was answered as kept";
  auto next = fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('next')"));
  EXPECT_TRUE(next) << next.error().joined();
  EXPECT_EQ(ids(fx, *other), (std::vector<std::string>{"held", "next"}));
}

// The whole server stopped at once in the middle of a job: the job fails, and so does every write
// after it while there is no server, instead of any of them being answered as kept.
TEST(PostgresWriter, AServerStoppedMidJobFailsItAndTheWritesAfterIt) {
  qv::test::TempDir folder;
  std::string why;
  if (!qv::test::PostgresServer::start_in(folder / "server", &why))
    GTEST_SKIP() << "no PostgreSQL server: " << why;
  struct Stop {
    std::filesystem::path folder;
    ~Stop() { qv::test::PostgresServer::stop_in(folder); }
  } stop{folder / "server"};
  std::ifstream url_file(folder / "server" / "url");
  std::string url;
  ASSERT_TRUE(std::getline(url_file, url));
  Fixture fx(url);
  ASSERT_TRUE(fx.run(fx.db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  std::promise<void> entered, stopped;
  std::shared_future<void> server_gone = stopped.get_future().share();
  std::function<Status(DbConnection&)> work = [&](DbConnection& c) -> Status {
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('a')"); !r) return fail(std::move(r.error()));
    entered.set_value();
    server_gone.wait();
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('b')"); !r) return fail(std::move(r.error()));
    return {};
  };
  auto done = fx.spawn(fx.db->transaction(std::move(work)));
  entered.get_future().wait();
  qv::test::PostgresServer::stop_in(folder / "server");
  stopped.set_value();
  EXPECT_FALSE(done.get()) << "a job cut off by the server's stop was answered as a success";
  EXPECT_FALSE(fx.run(fx.db->execute("INSERT INTO t (id) VALUES ('c')")));
  std::function<Status(DbConnection&)> later = [](DbConnection& c) -> Status {
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('d')"); !r) return fail(std::move(r.error()));
    return {};
  };
  EXPECT_FALSE(fx.run(fx.db->transaction(std::move(later))));
}

}  // namespace
}  // namespace qv::memory
