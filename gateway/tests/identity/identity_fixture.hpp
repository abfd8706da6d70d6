#pragma once
// A real database on each engine (a file in a temporary folder, a schema on the test run's PostgreSQL
// server), a hand-set clock, and helpers to run store calls.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/blocking_pools.hpp"
#include "common/time.hpp"
#include "memory/database.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::identity::test {

// A mistyped time fails the test that wrote it instead of reading an empty optional.
inline Timestamp at(const char* rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  if (!t) throw std::invalid_argument(std::string("not an RFC 3339 time: ") + rfc3339);
  return *t;
}

class IdentityDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-identity-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir_, &why);
    if (!url) GTEST_SKIP() << why;
    auto db = memory::open_database(*url, pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    clock_ = std::make_shared<ManualClock>(at("2026-01-10T12:00:00Z"));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return qv::test::run_coro(std::move(a));
  }

  memory::DbRows rows(const std::string& sql, memory::DbParams params = {}) {
    auto r = run(db_->query(sql, std::move(params)));
    EXPECT_TRUE(r) << r.error().joined();
    return r ? *r : memory::DbRows{};
  }
  void exec(const std::string& sql, memory::DbParams params = {}) {
    auto r = run(db_->execute(sql, std::move(params)));
    ASSERT_TRUE(r) << r.error().joined();
  }
  std::string text(const std::string& sql, memory::DbParams params = {}) {
    auto r = rows(sql, std::move(params));
    if (r.empty() || !r.front().text(0)) return "<none>";
    return *r.front().text(0);
  }

  // Every byte the database keeps: of every file of the database folder (the main file, its journal
  // and WAL), or on a server every row of every table of the test's schema as text.
  std::string database_bytes() {
    std::string all;
    if (GetParam() != qv::test::kSqliteEngine) {
      for (const auto& table :
           rows("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")) {
        // The name comes from the catalogue, not from outside.
        for (const auto& row : rows("SELECT t::text FROM " + *table.text(0) + " t")) all += *row.text(0);
      }
      return all;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  BlockingPools pools_;
  std::filesystem::path dir_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<ManualClock> clock_;
};

// The value of a result that must have succeeded (a test failure and a default value otherwise).
template <class T>
T value_of(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().joined();
    return T{};
  }
  return std::move(*r);
}

// Runs two coroutines on one context so their database calls interleave.
template <class A, class B>
std::pair<A, B> run_together(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  boost::asio::io_context io;
  std::optional<A> ra;
  std::optional<B> rb;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, A v) {
    if (e) std::rethrow_exception(e);
    ra.emplace(std::move(v));
  });
  boost::asio::co_spawn(io, std::move(b), [&](std::exception_ptr e, B v) {
    if (e) std::rethrow_exception(e);
    rb.emplace(std::move(v));
  });
  io.run();
  // The context also runs out of work with a coroutine left waiting on something that never completes.
  if (!ra || !rb) throw std::logic_error("run_together: a coroutine stopped without finishing");
  return {std::move(*ra), std::move(*rb)};
}

}  // namespace qv::gateway::identity::test
