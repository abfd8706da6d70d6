#pragma once
// Shared by the feed tests: a world over a real SQLite database and a temporary HOME (so the mirror
// writes under it), a notification sender that keeps what it is sent, and a capture of one log
// target's warnings.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/mirror_test_support.hpp"
#include "memory/database.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::feed_test {

namespace fs = std::filesystem;
using qv::test::run_coro;

inline boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

// Runs an operation that returns nothing to completion.
inline void run(boost::asio::awaitable<void> work) { run_coro(finished(std::move(work))); }

class CollectingSender final : public NotificationSender {
 public:
  bool send(NotificationSignal signal) override {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    signals_.push_back(std::move(signal));
    return true;
  }
  std::vector<NotificationSignal> signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  mutable std::mutex mutex_;
  bool open_ = true;
  std::vector<NotificationSignal> signals_;
};

// The messages one logger target writes at warn level and above.
using qv::test::LogCapture;

// 2026-03-01T12:00:00+00:00, local time = UTC (TZ is set for the test).
inline Timestamp noon() { return *parse_rfc3339("2026-03-01T12:00:00+00:00"); }

class FeedWorldTest : public mirror_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    world_.file_pool = &pools_.io();
    auto db = memory::open_database("memory", pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    clock_ = std::make_shared<ManualClock>(noon());
    store_ = std::make_shared<FeedStore>(db_, clock_);
    auto s = run_coro(store_->init_schema());
    ASSERT_TRUE(s) << s.error().joined();
    sender_ = std::make_shared<CollectingSender>();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    TempHome::TearDown();
  }
  // Puts the store and the sender in the services.
  void attach_all() {
    services_.feed = store_;
    services_.notifications = sender_;
  }
  // Every row's stored document, in insertion order.
  std::vector<Json> rows(const std::string& table) {
    std::string order = table == "operator_feed" ? " ORDER BY seq" : " ORDER BY rowid";
    auto r = run_coro(db_->query("SELECT data FROM " + table + order));
    EXPECT_TRUE(r) << r.error().joined();
    std::vector<Json> out;
    if (r) {
      for (const auto& row : *r) out.push_back(Json::parse(*row.text(0)));
    }
    return out;
  }
  size_t count(const std::string& table) {
    auto r = run_coro(db_->query("SELECT COUNT(*) FROM " + table));
    EXPECT_TRUE(r) << r.error().joined();
    return r ? static_cast<size_t>(*(*r)[0].integer(0)) : 0;
  }
  // The markdown files under `dir`, by file name.
  static std::vector<std::string> notes_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".md" && e.path().filename() != "README.md") out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  BlockingPools pools_;
  std::optional<std::string> old_tz_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<FeedStore> store_;
  std::shared_ptr<CollectingSender> sender_;
  ControlState world_;
  // Empty until a test fills it: the appenders then leave the store and the signal out.
  WorldServices services_;
};

inline OperatorFeedEvent feed_event(std::string id, OperatorFeedKind kind, std::string timestamp,
                                    std::optional<std::string> entity_id = std::nullopt) {
  OperatorFeedEvent e;
  e.id = std::move(id);
  e.timestamp = std::move(timestamp);
  e.kind = kind;
  e.entityId = std::move(entity_id);
  e.title = "title of " + e.id;
  return e;
}

inline Entity entity(std::string id, std::string name, std::optional<std::string> workspace_id = std::nullopt) {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "active";
  e.dept = "General";
  e.workspace_id = std::move(workspace_id);
  return e;
}

}  // namespace qv::gateway::feed_test
