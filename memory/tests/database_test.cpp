#include "memory/database.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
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
      {"memory", DatabaseKind::InMemory},          {"MEMORY", DatabaseKind::InMemory},
      {"mem://", DatabaseKind::InMemory},          {"MEM://x", DatabaseKind::InMemory},
      {"file:///tmp/db", DatabaseKind::EmbeddedFile}, {"RocksDB://~/db", DatabaseKind::EmbeddedFile},
      {"surrealkv://~/.q/db", DatabaseKind::EmbeddedFile}, {"ws://127.0.0.1:8000", DatabaseKind::Server},
      {"postgres://u:p@h/db", DatabaseKind::Server}, {"memoryx", DatabaseKind::Server},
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
  EXPECT_EQ(redact_url("postgres://alice:s3cret@db.example:5432/main?x=1"), "postgres://db.example:5432/main?x=1");
  EXPECT_EQ(redact_url("postgresql://alice@host"), "postgresql://host");
  EXPECT_EQ(redact_url("file:///tmp/a@b"), "file:///tmp/a@b");
  EXPECT_EQ(redact_url("memory"), "memory");
}

TEST(DatabaseUrl, ServerAndUnknownSchemesFailClearlyWithoutSecrets) {
  BlockingPools pools;
  auto pg = open_database("postgres://alice:s3cret@localhost/main", pools.io());
  ASSERT_FALSE(pg);
  EXPECT_NE(pg.error().joined().find("not yet supported"), std::string::npos);
  EXPECT_EQ(pg.error().joined().find("s3cret"), std::string::npos);
  auto pg2 = open_database("PostgreSQL://h/db", pools.io());
  ASSERT_FALSE(pg2);
  EXPECT_NE(pg2.error().joined().find("not yet supported"), std::string::npos);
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
  EXPECT_EQ(database_server_login("ws://localhost:8000", std::nullopt, std::nullopt, "QV_T_USER", "QV_T_PASS", fallback),
            fallback);
  EXPECT_EQ(database_server_login("ws://db.example", std::nullopt, std::nullopt, "QV_T_USER", "QV_T_PASS", fallback),
            std::nullopt);
  EXPECT_EQ(database_server_login("ws://db.example", "u", std::nullopt, "QV_T_USER", "QV_T_PASS", fallback),
            std::nullopt);
  ::setenv("QV_T_USER", "  admin ", 1);
  EXPECT_EQ(database_server_login("ws://db.example", " u ", "p", "QV_T_USER", "QV_T_PASS", fallback),
            (DbLogin{"admin", "p"}));
  ::setenv("QV_T_USER", "   ", 1);  // set but blank: no fallback either
  EXPECT_EQ(database_server_login("ws://localhost", std::nullopt, std::nullopt, "QV_T_USER", "QV_T_PASS", fallback),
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

TEST(Database, TransactionRollsBackOnFailureAndParametersAreNeverSql) {
  BlockingPools pools;
  auto db = *open_database("memory", pools.io());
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
  EXPECT_NE(dup.error().joined().find("UNIQUE"), std::string::npos);
  EXPECT_FALSE(run_coro(db->execute("INSERT INTO t VALUES ($1)", {})));
}

TEST(Database, SchemaStepWarnsPerStatementAndRecordsVersion) {
  BlockingPools pools;
  auto db = *open_database("memory", pools.io());
  EXPECT_EQ(*run_coro(schema_version(*db, "x")), std::nullopt);
  auto st = run_coro(define_schema(*db, "x", 3, {"CREATE TABLE a (id TEXT)", "CREATE TABLE a (id TEXT)"}, "X"));
  EXPECT_TRUE(st);
  EXPECT_EQ(*run_coro(schema_version(*db, "x")), 3);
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
