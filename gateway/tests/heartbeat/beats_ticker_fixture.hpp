#pragma once
// What the heartbeat ticker's tests and the dispatcher's share: real stores on a SQLite file, with a
// clock the test sets, and the beats they are given.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::beats_ticker {

namespace asio = boost::asio;
using qv::test::run_coro;

inline Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  return parse_rfc3339(text).value();
}

inline void run_void(asio::awaitable<void> coro) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(coro), [&error](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

inline Heartbeat beat(std::string id, std::optional<std::string> next_fire_at, std::string target = "e1") {
  Heartbeat b;
  b.id = std::move(id);
  b.workspace_id = "default";
  b.name = "beat " + b.id;
  b.target_kind = "entity";
  b.target_id = std::move(target);
  b.director_id = "operations";
  b.cadence_secs = 3600;
  b.next_fire_at = std::move(next_fire_at);
  b.created_at = "2026-01-01T00:00:00+00:00";
  b.updated_at = b.created_at;
  return b;
}

class BeatsTickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_database("file://" + (dir_.path() / "db").string(), pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    store_ = std::make_shared<DbHeartbeatStore>(db_, clock_);
    ASSERT_TRUE(run_coro(store_->init_schema()));
  }
  void put(const Heartbeat& b) { ASSERT_TRUE(run_coro(store_->upsert(b))); }
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  Heartbeat stored(const std::string& id) { return run_coro(store_->get(id)).value().value(); }
  // Pauses the beat the way the endpoint does: only its definition columns.
  asio::awaitable<void> pause(std::string id) {
    auto got = co_await store_->get(id);
    Heartbeat b = **got;
    const std::string seen = b.updated_at;
    b.enabled = false;
    b.updated_at = "2026-02-01T12:00:01+00:00";
    auto done = co_await store_->update_definition(b, seen, false, clock_->now());
    EXPECT_TRUE(done && *done);
  }

  BlockingPools pools_;
  qv::test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(at("2026-02-01T12:00:00Z"));
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<DbHeartbeatStore> store_;
};

}  // namespace qv::gateway::beats_ticker
