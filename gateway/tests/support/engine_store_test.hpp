#pragma once
// The fixture of a store test that runs on every database engine: a fresh database of the engine the
// test's parameter names (a file in a temporary folder, or a schema of its own on the run's server),
// reopened on demand. Without a PostgreSQL server the PostgreSQL half is skipped with its reason.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "memory/database.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::test {

class EngineStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-store-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir_, &why);
    if (!url) GTEST_SKIP() << why;
    url_ = *url;
    reopen();
  }
  void TearDown() override {
    db_.reset();
    // SQLite may still be dropping its -wal and -shm files as the last connection closes: a file
    // gone under the walk is no fault, so the walk goes again until the folder is gone.
    std::error_code ec;
    for (int tries = 0; tries < 20 && std::filesystem::exists(dir_, ec); ++tries)
      std::filesystem::remove_all(dir_, ec);
  }
  // A new connection to the same database, as a restarted process would open it.
  void reopen() {
    db_.reset();
    auto db = memory::open_database(url_, pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
  }
  size_t count(const std::string& sql) { return qv::test::run_coro(db_->query(sql))->size(); }
  void exec(const std::string& sql, memory::DbParams params = {}) {
    auto r = qv::test::run_coro(db_->execute(sql, std::move(params)));
    ASSERT_TRUE(r) << r.error().joined();
  }

  BlockingPools pools_;
  std::filesystem::path dir_;
  std::string url_;
  std::shared_ptr<memory::Database> db_;
};

}  // namespace qv::gateway::test
