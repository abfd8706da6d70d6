// The PostgreSQL backend over a path that fails, through a loopback relay the test controls: a
// commit whose answer is lost is answered by what the server did, a silent path is answered within
// the bounds, the writer comes back when the path does (the sessions the server kept for it ended),
// and the bounds the URL gives win over the gateway's own.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "memory/database.hpp"
#include "memory/row_stream.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/tcp_relay.hpp"
#include "testing/waits.hpp"

namespace qv::memory {
namespace postgres_path_test {

using qv::test::run_coro;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A schema of its own on the run's server, reached straight and through a relay.
struct Relayed {
  std::string direct;
  std::unique_ptr<qv::test::TcpRelay> relay;
  std::string url;  // through the relay
};

std::optional<Relayed> relayed_schema(std::string* why) {
  auto* server = qv::test::PostgresServer::shared(why);
  if (!server) return std::nullopt;
  Relayed out;
  out.direct = server->fresh_schema_url();
  const auto port = qv::test::url_port(out.direct);
  if (!port) {
    *why = "the server's URL names no port";
    return std::nullopt;
  }
  out.relay = std::make_unique<qv::test::TcpRelay>(*port);
  out.url = qv::test::with_port(out.direct, out.relay->port());
  return out;
}

std::shared_ptr<Database> open_or_fail(const std::string& url, BlockingPools& pools) {
  auto db = open_database(url, pools.io());
  if (!db) throw std::runtime_error(db.error().joined());
  return *db;
}

std::vector<std::string> ids(Database& db) {
  std::vector<std::string> out;
  auto rows = run_coro(db.query("SELECT id FROM t ORDER BY id"));
  EXPECT_TRUE(rows) << rows.error().joined();
  if (rows) {
    for (const auto& row : *rows) out.push_back(*row.text(0));
  }
  return out;
}

Status insert(Database& db, const std::string& id) {
  std::function<Status(DbConnection&)> work = [id](DbConnection& c) -> Status {
    if (auto r = c.execute("INSERT INTO t (id) VALUES ($1)", {id}); !r) return fail(std::move(r.error()));
    return {};
  };
  return run_coro(db.transaction(std::move(work)));
}

// Retries `write` until it succeeds, for as long as a wait on a fact lasts; whether it succeeded.
bool eventually_succeeds(const std::function<Status()>& write, std::string* last) {
  return qv::test::eventually(
      [&] {
        auto s = write();
        if (!s) *last = s.error().joined();
        return bool(s);
      },
      qv::test::patience(), 100ms);
}

TEST(PostgresPath, ACommitWhoseAnswerIsLostIsAnsweredByWhatTheServerDid) {
  std::string why;
  auto path = relayed_schema(&why);
  if (!path) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  auto db = open_or_fail(path->url, pools);
  auto direct = open_or_fail(path->direct, pools);
  ASSERT_TRUE(run_coro(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));

  struct Case {
    const char* id;
    bool delivered;  // the commit reached the server before the connection was cut
  } cases[] = {{"kept-by-the-server", true}, {"never-committed", false}};
  std::vector<std::string> expected;
  int cuts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    path->relay->cut_at_commit(c.id, c.delivered);
    const Status status = insert(*db, c.id);
    ASSERT_EQ(path->relay->cuts(), ++cuts) << "the relay never saw the commit";
    if (c.delivered) {
      EXPECT_TRUE(status) << "a transaction the server kept was answered as refused: "
                          << status.error().joined();
      expected.push_back(c.id);
    } else {
      ASSERT_FALSE(status) << "a transaction the server never committed was answered as kept";
      EXPECT_EQ(failure_cause(status.error().joined()), "the database server does not answer")
          << status.error().joined();
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids(*direct), expected);
    // And the writer goes on, on the connection it opened to find out.
    ASSERT_TRUE(insert(*db, std::string(c.id) + "-next"));
    expected.push_back(std::string(c.id) + "-next");
    std::sort(expected.begin(), expected.end());
  }
  EXPECT_EQ(ids(*direct), expected);
}

// A commit that lands as the server goes down, and a server that takes a few seconds to come back,
// as a restart does: the caller waits for the server instead of being told that its change was
// refused, and hears that it was kept.
TEST(PostgresPath, ACommitWhoseAnswerIsLostWhileTheServerRestartsIsAnsweredAsKept) {
  std::string why;
  auto path = relayed_schema(&why);
  if (!path) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  auto db = open_or_fail(path->url, pools);
  auto direct = open_or_fail(path->direct, pools);
  ASSERT_TRUE(run_coro(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));

  path->relay->cut_at_commit("kept-across-a-restart", true, true);
  const int accepted = path->relay->accepted();
  auto done = std::async(std::launch::async, [&] { return insert(*db, "kept-across-a-restart"); });
  // The writer is asking for a new connection, and is refused: the server is down.
  ASSERT_TRUE(
      qv::test::eventually([&] { return path->relay->cuts() == 1 && path->relay->accepted() > accepted + 1; },
                           qv::test::patience(), 10ms));
  // Down for longer than a lost commit used to be looked up for.
  std::this_thread::sleep_for(3s);
  path->relay->pass();
  const Status status = done.get();
  EXPECT_TRUE(status) << "a transaction the server kept was answered as refused: " << status.error().joined();
  EXPECT_EQ(ids(*direct), std::vector<std::string>{"kept-across-a-restart"});
  ASSERT_TRUE(insert(*db, "next"));
}

// A path that goes silent mid-transaction: the call waiting on it is answered within the bounds,
// naming the cause, and so are reads and writes after it; once the path is back, writes work again,
// also on the row the lost transaction had written (the server kept its session, and its row lock,
// until the writer ended it).
TEST(PostgresPath, ASilentPathIsAnsweredWithinTheBoundsAndTheWriterComesBack) {
  std::string why;
  auto path = relayed_schema(&why);
  if (!path) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  auto db = open_or_fail(path->url, pools);
  auto direct = open_or_fail(path->direct, pools);
  ASSERT_TRUE(run_coro(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  ASSERT_TRUE(insert(*db, "before"));

  std::promise<void> wrote_first;
  std::promise<void> silenced;
  std::shared_future<void> is_silent = silenced.get_future().share();
  std::function<Status(DbConnection&)> work = [&](DbConnection& c) -> Status {
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('a')"); !r) return fail(std::move(r.error()));
    wrote_first.set_value();
    is_silent.wait();
    if (auto r = c.execute("INSERT INTO t (id) VALUES ('b')"); !r) return fail(std::move(r.error()));
    return {};
  };
  auto done = std::async(std::launch::async, [&] { return run_coro(db->transaction(std::move(work))); });
  wrote_first.get_future().wait();
  path->relay->silence();
  const auto from = Clock::now();
  silenced.set_value();
  const Status status = done.get();
  const auto waited = Clock::now() - from;
  ASSERT_FALSE(status) << "a transaction cut off by a silent path was answered as kept";
  EXPECT_LT(waited, 30s) << "the silent path held the caller for the whole silence";
  EXPECT_EQ(failure_cause(status.error().joined()), "the database server does not answer")
      << status.error().joined();

  // Still silent: a write and a read are each answered, as refused, within the bounds.
  for (const char* what : {"write", "read"}) {
    SCOPED_TRACE(what);
    const auto start = Clock::now();
    const bool ok = std::string(what) == "write" ? bool(insert(*db, "during"))
                                                 : bool(run_coro(db->query("SELECT id FROM t")));
    EXPECT_FALSE(ok);
    EXPECT_LT(Clock::now() - start, 30s);
  }

  path->relay->pass();
  std::string last;
  EXPECT_TRUE(eventually_succeeds([&] { return insert(*db, "a"); }, &last))
      << "the writer did not come back, or the server still holds the lost transaction's row: " << last;
  EXPECT_EQ(ids(*direct), (std::vector<std::string>{"a", "before"}));
}

// A start reads its largest tables as a stream, with the statement bound lifted for the read: a path
// that goes silent in the middle of one is answered within the bounds, as refused and naming the
// cause, and a read once the path is back sees every row.
TEST(PostgresPath, AStreamedReadOverASilentPathIsAnsweredWithinTheBounds) {
  std::string why;
  auto path = relayed_schema(&why);
  if (!path) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  auto db = open_or_fail(path->url, pools);
  auto direct = open_or_fail(path->direct, pools);
  // Some megabytes, more than the relay's and the sockets' buffers hold.
  ASSERT_TRUE(
      run_coro(direct->execute("CREATE TABLE big AS SELECT 'row-' || g AS id, repeat('x', 400) AS body FROM "
                               "generate_series(1, 40000) g")));

  size_t taken = 0;
  RowBatchTaker silence_after_first = [&](std::span<DbRow> rows) -> Status {
    if (taken == 0) path->relay->silence();
    taken += rows.size();
    return {};
  };
  const auto from = Clock::now();
  const Status cut = run_coro(query_batches(*db, "SELECT id, body FROM big", {}, 1000, silence_after_first));
  ASSERT_FALSE(cut) << "a read cut off by a silent path was answered as whole, " << taken << " rows taken";
  EXPECT_LT(Clock::now() - from, 30s) << "the silent path held the read for the whole silence";
  EXPECT_LT(taken, 40000u);
  EXPECT_EQ(failure_cause(cut.error().joined()), "the database server does not answer")
      << cut.error().joined();

  path->relay->pass();
  std::string last;
  EXPECT_TRUE(eventually_succeeds(
      [&]() -> Status {
        size_t rows = 0;
        RowBatchTaker count = [&](std::span<DbRow> batch) -> Status {
          rows += batch.size();
          return {};
        };
        auto read = run_coro(query_batches(*db, "SELECT id, body FROM big", {}, 1000, count));
        if (!read) return read;
        if (rows != 40000) return fail("{} rows read", rows);
        return {};
      },
      &last))
      << last;
  // The server is shared by the run's tests, and a dump of it is read back by one of them.
  EXPECT_TRUE(run_coro(direct->execute("DROP TABLE big")));
}

// The statement bound is the gateway's where nobody set one, the operator's where the URL gives one,
// and a statement past it fails naming the time-out.
TEST(PostgresPath, TheUrlsOwnStatementBoundWinsOverTheGatewaysDefault) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  const std::string url = server->fresh_schema_url();
  ASSERT_NE(url.find("?options="), std::string::npos) << url;
  BlockingPools pools;
  struct Case {
    std::string url;
    std::string bound;
  } cases[] = {{url, "5s"}, {url + "%20-c%20statement_timeout%3D300", "300ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    auto db = open_or_fail(c.url, pools);
    // A read connection answers a SELECT; SHOW goes to the writer.
    for (const char* sql : {"SELECT current_setting('statement_timeout')", "SHOW statement_timeout"}) {
      auto shown = run_coro(db->query(sql));
      ASSERT_TRUE(shown) << shown.error().joined();
      EXPECT_EQ(*shown->front().text(0), c.bound);
    }
  }
  auto bounded = open_or_fail(cases[1].url, pools);
  auto slept = run_coro(bounded->query("SELECT pg_sleep(3)"));
  ASSERT_FALSE(slept) << "a statement ran past the URL's bound";
  EXPECT_EQ(failure_cause(slept.error().joined()), "the database server does not answer")
      << slept.error().joined();
}

}  // namespace postgres_path_test
}  // namespace qv::memory
