#include "memory/database.hpp"

#include "memory/postgres_database.hpp"
#include "memory/row_stream.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::memory {
namespace {

using qv::test::run_coro;
namespace fs = std::filesystem;

using qv::test::TempDir;

TEST(DatabaseUrl, KindsByScheme) {
  struct Case {
    std::string url;
    DatabaseKind kind;
  } cases[] = {
      {"memory", DatabaseKind::InMemory},
      {"MEMORY", DatabaseKind::InMemory},
      {"mem://", DatabaseKind::InMemory},
      {"MEM://x", DatabaseKind::InMemory},
      {"file:///tmp/db", DatabaseKind::EmbeddedFile},
      {"RocksDB://~/db", DatabaseKind::EmbeddedFile},
      {"surrealkv://~/.q/db", DatabaseKind::EmbeddedFile},
      {"ws://127.0.0.1:8000", DatabaseKind::Server},
      {"postgres://u:p@h/db", DatabaseKind::Server},
      {"memoryx", DatabaseKind::Server},
  };
  for (const auto& c : cases) EXPECT_EQ(database_kind(c.url), c.kind) << c.url;
}

TEST(DatabaseUrl, ResolveExpandsTildeAndKeepsSchemeSpelling) {
  EXPECT_EQ(resolve_database_url("ROCKSDB://~/.q/db", "/home/a"), "ROCKSDB:///home/a/.q/db");
  EXPECT_EQ(resolve_database_url("file://~/db", "/home/a/"), "file:///home/a/db");
  EXPECT_EQ(resolve_database_url("file://rel", "/home/a"), "file://rel");
  EXPECT_EQ(resolve_database_url("ws://~/x", "/home/a"), "ws://~/x");
}

TEST(DatabaseUrl, RedactRemovesCredentials) {
  EXPECT_EQ(redact_url("postgres://alice:s3cret@db.example:5432/main?x=1"),
            "postgres://db.example:5432/main?x=1");
  EXPECT_EQ(redact_url("postgresql://alice@host"), "postgresql://host");
  EXPECT_EQ(redact_url("file:///tmp/a@b"), "file:///tmp/a@b");
  EXPECT_EQ(redact_url("memory"), "memory");
}

TEST(DatabaseUrl, ServerAndUnknownSchemesFailClearlyWithoutSecrets) {
  BlockingPools pools;
  // Nothing listens on port 1: the server cannot be reached, and the error does not show the password.
  auto pg = open_database("postgres://alice:s3cret@127.0.0.1:1/main", pools.io());
  ASSERT_FALSE(pg);
  EXPECT_NE(pg.error().joined().find("127.0.0.1:1/main"), std::string::npos) << pg.error().joined();
  EXPECT_EQ(pg.error().joined().find("s3cret"), std::string::npos);
  auto pg2 = open_database_as("PostgreSQL://127.0.0.1:1/db", pools.io(), DbLogin{"bob", "hunter2"});
  ASSERT_FALSE(pg2);
  EXPECT_EQ(pg2.error().joined().find("hunter2"), std::string::npos) << pg2.error().joined();
  auto ws = open_database("ws://bob:pw@127.0.0.1:8000/rpc", pools.io());
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().joined().find("`ws`"), std::string::npos) << ws.error().joined();
  EXPECT_EQ(ws.error().joined().find("pw@"), std::string::npos);
}

TEST(DatabaseUrl, ServerLogin) {
  ::unsetenv("QV_T_USER");
  ::unsetenv("QV_T_PASS");
  DbLogin fallback{"root", "vurn"};
  EXPECT_EQ(database_server_login("memory", "u", "p", "QV_T_USER", "QV_T_PASS", fallback), std::nullopt);
  EXPECT_EQ(database_server_login("ws://localhost:8000", std::nullopt, std::nullopt, "QV_T_USER", "QV_T_PASS",
                                  fallback),
            fallback);
  EXPECT_EQ(database_server_login("ws://db.example", std::nullopt, std::nullopt, "QV_T_USER", "QV_T_PASS",
                                  fallback),
            std::nullopt);
  EXPECT_EQ(database_server_login("ws://db.example", "u", std::nullopt, "QV_T_USER", "QV_T_PASS", fallback),
            std::nullopt);
  ::setenv("QV_T_USER", "  admin ", 1);
  EXPECT_EQ(database_server_login("ws://db.example", " u ", "p", "QV_T_USER", "QV_T_PASS", fallback),
            (DbLogin{"admin", "p"}));
  ::setenv("QV_T_USER", "   ", 1);  // set but blank: no fallback either
  EXPECT_EQ(
      database_server_login("ws://localhost", std::nullopt, std::nullopt, "QV_T_USER", "QV_T_PASS", fallback),
      std::nullopt);
  ::unsetenv("QV_T_USER");
}

TEST(Database, EmbeddedFolderIsCreatedPrivateAndDataPersists) {
  BlockingPools pools;
  TempDir tmp;
  auto dir = tmp.path() / "a" / "db";
  {
    auto db = open_database("file://" + dir.string(), pools.io());
    ASSERT_TRUE(db) << db.error().joined();
    EXPECT_EQ((*db)->backend(), "sqlite");
    ASSERT_TRUE(run_coro((*db)->execute("CREATE TABLE t (id TEXT PRIMARY KEY, n BIGINT, b BLOB)")));
    ASSERT_TRUE(run_coro((*db)->execute("INSERT INTO t VALUES ($1, $2, $3)",
                                        {std::string("x"), int64_t{7}, floats_to_blob({1.5f, -2.0f})})));
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((dir / std::string(kSqliteFileName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0);
  auto db = open_database("FILE://" + dir.string(), pools.io());
  ASSERT_TRUE(db);
  auto rows = run_coro((*db)->query("SELECT n, b, id FROM t WHERE id = $1", {std::string("x")}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].integer(0), 7);
  EXPECT_EQ(*blob_to_floats(*(*rows)[0].blob(1)), (std::vector<float>{1.5f, -2.0f}));
}

// The files of the SQLite temporary folder this process holds open.
std::vector<std::string> open_temporary_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(fd.path(), gone).string();
    if (!gone && target.starts_with(folder.string())) out.push_back(target);
  }
  return out;
}

// Savepoints inside a transaction keep the pages they change in a journal of their own; that journal,
// and the tables a query builds for itself, stay in memory instead of going out to temporary files,
// on the writer and on the read connections alike.
TEST(Database, TemporaryDataStaysInMemory) {
  TempDir tmp;
  const fs::path temporary = tmp.path() / "temporary";
  fs::create_directories(temporary);
  // Where SQLite would put its temporary files; it keeps the text until it is set again.
  sqlite3_temp_directory = sqlite3_mprintf("%s", temporary.c_str());
  struct Restore {
    ~Restore() {
      sqlite3_free(sqlite3_temp_directory);
      sqlite3_temp_directory = nullptr;
    }
  } restore;

  BlockingPools pools;
  auto db = open_database("file://" + (tmp.path() / "db").string(), pools.io());
  ASSERT_TRUE(db) << db.error().joined();
  ASSERT_TRUE(run_coro((*db)->execute("CREATE TABLE t (id BIGINT PRIMARY KEY, body TEXT)")));
  ASSERT_TRUE(run_coro((*db)->transaction([](DbConnection& c) -> Status {
    for (int64_t i = 0; i < 4000; ++i) {
      if (auto r = c.execute("INSERT INTO t VALUES ($1, $2)", {i, std::string(2000, 'a')}); !r)
        return fail(r.error());
    }
    return {};
  })));
  std::vector<std::string> held;
  auto changed = run_coro((*db)->transaction([&](DbConnection& c) -> Status {
    // Each savepoint changes every page that was there when it began: far more than the journal keeps
    // in memory before it would spill to a file.
    for (const char* body : {"b", "c", "d"}) {
      if (auto s = c.execute("SAVEPOINT change"); !s) return fail(s.error());
      if (auto r = c.execute("UPDATE t SET body = $1", {std::string(2000, body[0])}); !r)
        return fail(r.error());
    }
    held = open_temporary_files(temporary);
    for (int i = 0; i < 3; ++i) {
      if (auto s = c.execute("RELEASE change"); !s) return fail(s.error());
    }
    return {};
  }));
  ASSERT_TRUE(changed) << changed.error().joined();
  EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);

  // A read that sorts more than fits in its cache, on a read connection.
  memory::RowBatchTaker take = [&](std::span<DbRow>) -> Status {
    if (held.empty()) held = open_temporary_files(temporary);
    return {};
  };
  auto read =
      run_coro(query_batches(**db, "SELECT id, body FROM t ORDER BY body DESC, id DESC", {}, 8, take));
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
}

// The contract every engine keeps, run on the file engine and on a PostgreSQL server.
class DatabaseEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), tmp_.path(), &why);
    if (!url) GTEST_SKIP() << why;
    url_ = *url;
    auto opened = open_database(url_, pools_.io());
    ASSERT_TRUE(opened) << opened.error().joined();
    db_ = *opened;
  }
  bool on_sqlite() const { return GetParam() == qv::test::kSqliteEngine; }
  std::string blob_type() const { return on_sqlite() ? "BLOB" : "BYTEA"; }

  TempDir tmp_;
  BlockingPools pools_;
  std::string url_;
  std::shared_ptr<Database> db_;
};

TEST_P(DatabaseEngine, TransactionRollsBackOnFailureAndParametersAreNeverSql) {
  auto& db = db_;
  ASSERT_TRUE(run_coro(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  auto st = run_coro(db->transaction([](DbConnection& c) -> Status {
    if (auto r = c.execute("INSERT INTO t VALUES ($1)", {std::string("a")}); !r) return fail(r.error());
    return fail("stop");
  }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop");
  EXPECT_TRUE(run_coro(db->query("SELECT id FROM t"))->empty());
  // A value that looks like SQL stays a value.
  std::string evil = "x'); DROP TABLE t; --";
  ASSERT_TRUE(run_coro(db->execute("INSERT INTO t VALUES ($1)", {evil})));
  auto rows = run_coro(db->query("SELECT id FROM t"));
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].text(0), evil);
  // Statement errors come back as values.
  auto dup = run_coro(db->execute("INSERT INTO t VALUES ($1)", {evil}));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().joined().find(on_sqlite() ? "UNIQUE" : "unique"), std::string::npos)
      << dup.error().joined();
  EXPECT_FALSE(run_coro(db->execute("INSERT INTO t VALUES ($1)", {})));
  // The writer goes on after the failures.
  EXPECT_TRUE(run_coro(db->execute("INSERT INTO t VALUES ($1)", {std::string("after")})));
}

TEST_P(DatabaseEngine, SchemaStepWarnsPerStatementAndRecordsVersion) {
  auto& db = db_;
  EXPECT_EQ(*run_coro(schema_version(*db, "x")), std::nullopt);
  // The failing middle statement must not take the others with it (a server aborts the whole
  // transaction on a failed statement unless each one is fenced).
  auto st = run_coro(define_schema(
      *db, "x", 3, {"CREATE TABLE a (id TEXT)", "CREATE TABLE a (id TEXT)", "CREATE TABLE b (id TEXT)"},
      "X"));
  EXPECT_TRUE(st);
  EXPECT_EQ(*run_coro(schema_version(*db, "x")), 3);
  EXPECT_TRUE(run_coro(db->query("SELECT id FROM b")));
  // Defined again at the same version (every start does), the record is left as it was; a new version
  // is recorded with its own time.
  const auto recorded = [&] {
    auto rows = run_coro(db->query("SELECT version, updated_at FROM schema_version WHERE component = 'x'"));
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && rows->size() == 1 ? std::pair(rows->at(0).integer(0).value_or(0), *rows->at(0).text(1))
                                     : std::pair(int64_t{0}, std::string());
  };
  const auto first = recorded();
  ASSERT_TRUE(run_coro(define_schema(*db, "x", 3, {"CREATE TABLE IF NOT EXISTS b (id TEXT)"}, "X")));
  EXPECT_EQ(recorded(), first);
  ASSERT_TRUE(run_coro(define_schema(*db, "x", 4, {"CREATE TABLE IF NOT EXISTS b (id TEXT)"}, "X")));
  const auto second = recorded();
  EXPECT_EQ(second.first, 4);
  EXPECT_NE(second.second, first.second);
}

// A transaction that sets its own savepoints around statements that may fail (as the feed's rows
// do) keeps what it released and loses only what it rolled back.
TEST_P(DatabaseEngine, ACallersOwnSavepointsWorkInsideItsTransaction) {
  ASSERT_TRUE(run_coro(db_->execute("CREATE TABLE t (id TEXT PRIMARY KEY)")));
  ASSERT_TRUE(run_coro(db_->execute("INSERT INTO t VALUES ('taken')")));
  std::vector<bool> inserted;
  auto st = run_coro(db_->transaction([&](DbConnection& c) -> Status {
    for (const char* id : {"a", "taken", "b"}) {
      if (auto s = c.execute("SAVEPOINT row"); !s) return fail(s.error());
      auto r = c.execute("INSERT INTO t VALUES ($1)", {std::string(id)});
      inserted.push_back(r.has_value());
      if (!r) {
        if (auto s = c.execute("ROLLBACK TO row"); !s) return fail(s.error());
      }
      if (auto s = c.execute("RELEASE row"); !s) return fail(s.error());
    }
    return {};
  }));
  ASSERT_TRUE(st) << st.error().joined();
  EXPECT_EQ(inserted, (std::vector<bool>{true, false, true}));
  auto rows = run_coro(db_->query("SELECT id FROM t ORDER BY id"));
  ASSERT_TRUE(rows) << rows.error().joined();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(*(*rows)[0].text(0), "a");
  EXPECT_EQ(*(*rows)[1].text(0), "b");
}

// Statements handed over together: the one that fails in the middle answers its own error and
// undoes only itself; those before and after it are kept, and the transaction goes on after them.
TEST_P(DatabaseEngine, AStatementFailingAmongOthersRunTogetherFailsAlone) {
  ASSERT_TRUE(run_coro(db_->execute("CREATE TABLE t (id TEXT PRIMARY KEY, n BIGINT)")));
  ASSERT_TRUE(run_coro(db_->execute("INSERT INTO t VALUES ('taken', 0)")));
  const std::string insert = "INSERT INTO t VALUES ($1, $2)";
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // a repeated id fails on the table's key; "no-table" names none
    std::vector<bool> kept;
  };
  const std::vector<Case> cases{
      {"all succeed", {"a1", "a2", "a3"}, {true, true, true}},
      {"the middle one fails", {"b1", "taken", "b3", "b4"}, {true, false, true, true}},
      {"the last one fails", {"c1", "c2", "taken"}, {true, true, false}},
      {"two fail", {"taken", "d2", "d2", "d4"}, {false, true, false, true}},
      {"one names no table", {"e1", "no-table", "e3"}, {true, false, true}},
  };
  std::map<std::string, int64_t> expected{{"taken", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<bool> kept;
    std::vector<std::string> errors;
    auto st = run_coro(db_->transaction([&](DbConnection& c) -> Status {
      std::vector<DbStatement> statements;
      for (size_t i = 0; i < k.ids.size(); ++i) {
        statements.push_back({k.ids[i] == "no-table" ? "INSERT INTO no_such_table VALUES ($1, $2)" : insert,
                              {k.ids[i], static_cast<int64_t>(i)}});
      }
      auto ran = c.execute_each(statements);
      if (!ran) return fail(ran.error());
      for (const auto& r : *ran) {
        kept.push_back(r.has_value() && *r == 1);
        errors.push_back(r ? "" : r.error().joined());
      }
      // The transaction is usable after them.
      if (auto r = c.execute(insert, {std::string(k.ids[0]) + "-after", int64_t{9}}); !r)
        return fail(r.error());
      return {};
    }));
    ASSERT_TRUE(st) << st.error().joined();
    EXPECT_EQ(kept, k.kept);
    for (size_t i = 0; i < errors.size(); ++i) {
      if (!k.kept[i]) {
        const char* cause = k.ids[i] == "no-table" ? "no_such_table" : (on_sqlite() ? "UNIQUE" : "unique");
        EXPECT_NE(errors[i].find(cause), std::string::npos) << errors[i];
      }
    }
    for (size_t i = 0; i < k.ids.size(); ++i) {
      if (k.kept[i]) expected.emplace(k.ids[i], static_cast<int64_t>(i));
    }
    expected.emplace(k.ids[0] + "-after", 9);
  }
  // What was kept is there, each row as its own statement wrote it; nothing of a failed one is.
  auto rows = run_coro(db_->query("SELECT id, n FROM t"));
  ASSERT_TRUE(rows) << rows.error().joined();
  std::map<std::string, int64_t> found;
  for (const auto& row : *rows) found.emplace(*row.text(0), row.integer(1).value_or(-1));
  EXPECT_EQ(found, expected);
}

TEST_P(DatabaseEngine, ValuesOfEveryKindRoundTrip) {
  ASSERT_TRUE(run_coro(db_->execute("CREATE TABLE v (id TEXT PRIMARY KEY, n BIGINT, d DOUBLE PRECISION, b " +
                                    blob_type() + ", t TEXT)")));
  const Blob bytes{{0, 1, 2, 0xfe, 0xff, 0, '\\', '\''}};
  const int64_t big = int64_t{1} << 53;
  ASSERT_TRUE(
      run_coro(db_->execute("INSERT INTO v (id, n, d, b, t) VALUES ($1, $2, $3, $4, $5)",
                            {std::string("a"), big, 2.5, bytes, std::string("h\u00e9llo \"q\" 'x'")})));
  ASSERT_TRUE(run_coro(db_->execute(
      "INSERT INTO v (id, n, d, b, t) VALUES ($1, $2, $3, $4, $5)",
      {std::string("b"), std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}})));
  auto rows = run_coro(db_->query("SELECT id, n, d, b, t FROM v ORDER BY id"));
  ASSERT_TRUE(rows) << rows.error().joined();
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.integer(1), big);
  ASSERT_TRUE(std::holds_alternative<double>(a.cells[2]));
  EXPECT_EQ(std::get<double>(a.cells[2]), 2.5);
  ASSERT_TRUE(a.blob(3));
  EXPECT_EQ(*a.blob(3), bytes);
  EXPECT_EQ(*a.text(4), "h\u00e9llo \"q\" 'x'");
  for (size_t i = 1; i < 5; ++i) EXPECT_TRUE((*rows)[1].is_null(i)) << i;
  // Counts and changed rows read as integers.
  auto counted =
      run_coro(db_->query("SELECT COUNT(*), SUM(n) FROM v WHERE id = $1 OR n = $2", {std::string("a"), big}));
  ASSERT_TRUE(counted) << counted.error().joined();
  EXPECT_EQ((*counted)[0].integer(0), 1);
  EXPECT_EQ((*counted)[0].integer(1), big);
  auto changed = run_coro(db_->execute("UPDATE v SET t = $1", {std::string("z")}));
  ASSERT_TRUE(changed) << changed.error().joined();
  EXPECT_EQ(*changed, 2u);
  // The same statement with a value of another kind where a NULL was bound before.
  ASSERT_TRUE(
      run_coro(db_->execute("UPDATE v SET n = $1 WHERE id = $2", {std::monostate{}, std::string("a")})));
  ASSERT_TRUE(run_coro(db_->execute("UPDATE v SET n = $1 WHERE id = $2", {int64_t{5}, std::string("a")})));
  EXPECT_EQ((*run_coro(db_->query("SELECT n FROM v WHERE id = 'a'")))[0].integer(0), 5);
}

// A streamed read hands the rows in batches, in the statement's order, each cell as `query` reads
// it, although every batch is read into the rows of the one before (a text cell becoming NULL, a
// number or a shorter text must not keep anything of what it held).
TEST_P(DatabaseEngine, RowsStreamInBatchesAsQueryReadsThem) {
  ASSERT_TRUE(run_coro(
      db_->execute("CREATE TABLE s (k BIGINT PRIMARY KEY, t TEXT, n BIGINT, b " + blob_type() + ")")));
  const std::vector<DbParams> inserted = {
      {int64_t{1}, std::string("a long first text that needs room"), int64_t{10}, Blob{{1, 2, 3}}},
      {int64_t{2}, std::string("second"), std::monostate{}, std::monostate{}},
      {int64_t{3}, std::monostate{}, int64_t{30}, Blob{{}}},
      {int64_t{4}, std::string("x"), int64_t{-4}, Blob{{0xff}}},
      {int64_t{5}, std::string(""), std::monostate{}, Blob{{9, 9}}},
  };
  for (const auto& row : inserted)
    ASSERT_TRUE(run_coro(db_->execute("INSERT INTO s VALUES ($1, $2, $3, $4)", row)));
  auto whole = run_coro(db_->query("SELECT k, t, n, b FROM s WHERE k >= $1 ORDER BY k", {int64_t{1}}));
  ASSERT_TRUE(whole) << whole.error().joined();

  struct Case {
    size_t batch;
    std::vector<size_t> sizes;
  } cases[] = {{2, {2, 2, 1}}, {5, {5}}, {100, {5}}, {0, {1, 1, 1, 1, 1}}};
  // A taker may copy the rows, or swap their texts out for strings of its own (the room of texts
  // taken earlier, or none), which the next batch must not show.
  for (const bool swapping : {false, true}) {
    for (const auto& c : cases) {
      std::vector<size_t> sizes;
      DbRows streamed;
      std::string spare = "a spare text left in the cell";
      RowBatchTaker take = [&](std::span<DbRow> rows) -> Status {
        sizes.push_back(rows.size());
        for (DbRow& row : rows) {
          streamed.push_back(row);
          if (!swapping) continue;
          for (size_t i = 0; i < row.cells.size(); ++i) {
            auto* text = std::get_if<std::string>(&row.cells[i]);
            if (!text) continue;
            std::string& kept = *std::get_if<std::string>(&streamed.back().cells[i]);
            kept.swap(*text);  // the read's room, taken
            text->swap(spare);
            spare = "another spare, longer than any text of the table's rows";
          }
        }
        return {};
      };
      auto s = run_coro(query_batches(*db_, "SELECT k, t, n, b FROM s WHERE k >= $1 ORDER BY k", {int64_t{1}},
                                      c.batch, take));
      ASSERT_TRUE(s) << s.error().joined();
      EXPECT_EQ(sizes, c.sizes) << "batch " << c.batch;
      ASSERT_EQ(streamed.size(), whole->size());
      for (size_t i = 0; i < streamed.size(); ++i)
        EXPECT_TRUE(streamed[i].cells == (*whole)[i].cells) << "row " << i << " swapping " << swapping;
    }
  }

  // An empty answer takes nothing; a statement error is answered.
  size_t taken = 0;
  RowBatchTaker count = [&](std::span<DbRow> rows) -> Status {
    taken += rows.size();
    return {};
  };
  EXPECT_TRUE(run_coro(query_batches(*db_, "SELECT k FROM s WHERE k > $1", {int64_t{99}}, 2, count)));
  EXPECT_EQ(taken, 0u);
  EXPECT_FALSE(run_coro(query_batches(*db_, "SELECT k FROM no_such_table", {}, 2, count)));

  // The taker's error ends the read and is the answer; the database goes on serving.
  size_t batches = 0;
  RowBatchTaker refuse = [&](std::span<DbRow>) -> Status {
    ++batches;
    return fail("enough");
  };
  auto refused = run_coro(query_batches(*db_, "SELECT k FROM s ORDER BY k", {}, 2, refuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "enough");
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(run_coro(db_->query("SELECT k FROM s"))->size(), 5u);
  EXPECT_TRUE(run_coro(db_->execute("INSERT INTO s (k) VALUES (6)")));

  // During a setup the read sees the setup's changes not yet committed, and a failing read there
  // leaves them standing.
  ASSERT_TRUE(run_coro(db_->begin_setup()));
  ASSERT_TRUE(run_coro(db_->execute("INSERT INTO s (k) VALUES (7)")));
  EXPECT_FALSE(run_coro(query_batches(*db_, "SELECT k FROM no_such_table", {}, 2, count)));
  taken = 0;
  EXPECT_TRUE(run_coro(query_batches(*db_, "SELECT k FROM s", {}, 2, count)));
  EXPECT_EQ(taken, 7u);
  ASSERT_TRUE(run_coro(db_->end_setup()));
  EXPECT_EQ(run_coro(db_->query("SELECT k FROM s"))->size(), 7u);
}

// Statements are prepared once and kept: a large value written through one (a whole snapshot's
// text) must not stay copied inside it once its run has ended.
TEST_P(DatabaseEngine, AKeptStatementDoesNotHoldOnToALargeValue) {
  if (!on_sqlite()) GTEST_SKIP() << "the server keeps no statement values in this process";
  ASSERT_TRUE(run_coro(db_->execute("CREATE TABLE big (id TEXT PRIMARY KEY, data TEXT)")));
  const std::string text(16 << 20, 'x');
  const auto before = sqlite3_memory_used();
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(
        run_coro(db_->execute("INSERT INTO big (id, data) VALUES ($1, $2)", {std::string(id), text})));
  }
  // The page caches may grow by a few megabytes; a kept copy of the value would be sixteen.
  EXPECT_LT(sqlite3_memory_used() - before, 8 << 20);
}

TEST_P(DatabaseEngine, DataOutlivesTheHandle) {
  auto made = run_coro(db_->execute("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(made) << made.error().joined();
  ASSERT_TRUE(run_coro(db_->execute("INSERT INTO t VALUES ('kept')")));
  db_.reset();
  auto again = open_database(url_, pools_.io());
  ASSERT_TRUE(again) << again.error().joined();
  auto rows = run_coro((*again)->query("SELECT id FROM t"));
  ASSERT_TRUE(rows) << rows.error().joined();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*again)->backend(), on_sqlite() ? "sqlite" : "postgresql");
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseEngine,
                         ::testing::Values(std::string(qv::test::kSqliteEngine),
                                           std::string(qv::test::kPostgresEngine)),
                         [](const auto& info) { return info.param; });

TEST(PostgresDatabase, TheLoginGivenBeatsTheUrlsAndAWrongOneIsRefusedWithoutShowingIt) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  // The server's URL carries the run's login as user:password@; take it apart.
  const std::string& url = server->url();
  const auto scheme_end = url.find("://") + 3;
  const auto at = url.find('@');
  const std::string userinfo = url.substr(scheme_end, at - scheme_end);
  const DbLogin right{userinfo.substr(0, userinfo.find(':')), userinfo.substr(userinfo.find(':') + 1)};
  const std::string bare = url.substr(0, scheme_end) + url.substr(at + 1);
  auto good = open_database_as(bare, pools.io(), right);
  ASSERT_TRUE(good) << good.error().joined();
  EXPECT_TRUE(run_coro((*good)->query("SELECT 1")));
  auto wrong = open_database_as(url, pools.io(), DbLogin{right.user, "not-the-password"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().joined().find("not-the-password"), std::string::npos) << wrong.error().joined();
  EXPECT_EQ(wrong.error().joined().find(right.password), std::string::npos) << wrong.error().joined();
}

TEST(Database, RecordIdKeyAndBlobs) {
  EXPECT_EQ(record_id_key("control_tasks:`6f1c-0d7e`"), "6f1c-0d7e");
  EXPECT_EQ(record_id_key("control_snapshots:main"), "main");
  EXPECT_EQ(record_id_key("plain"), "plain");
  EXPECT_EQ(record_id_key("t:``a:b``"), "a:b");
  auto blob = floats_to_blob({1.0f});
  EXPECT_EQ(blob.bytes, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3f}));  // little-endian 1.0f
  EXPECT_FALSE(blob_to_floats(Blob{{1, 2, 3}}));
}

}  // namespace
}  // namespace qv::memory
