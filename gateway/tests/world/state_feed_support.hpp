#pragma once
// Shared by the feed tests: a world over a real database (SQLite unless a test names another) and a
// temporary HOME (so the mirror writes under it), a notification sender that keeps what it is sent, and a
// capture of one log target's warnings.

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
#include "gateway/tests/mirror/mirror_test_support.hpp"
#include "memory/database.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::feed_test {

namespace fs = std::filesystem;
using qv::test::run_coro;

// The members and helpers here are compiled once, in state_feed_support.cpp, not in every test file.

// Runs an operation that returns nothing to completion.
void run(boost::asio::awaitable<void> work);

class CollectingSender final : public NotificationSender {
 public:
  bool send(NotificationSignal signal) override;
  std::vector<NotificationSignal> signals() const;
  void close();

 private:
  mutable std::mutex mutex_;
  bool open_ = true;
  std::vector<NotificationSignal> signals_;
};

// The messages one logger target writes at warn level and above.
using qv::test::LogCapture;

// 2026-03-01T12:00:00+00:00, local time = UTC (TZ is set for the test).
Timestamp noon();

class FeedWorldTest : public mirror_test::TempHome {
 protected:
  FeedWorldTest();
  ~FeedWorldTest() override;
  void SetUp() override;
  void TearDown() override;
  // The database the test opens: an in-memory SQLite one unless overridden. None, with `why`, skips the test.
  virtual std::optional<std::string> database_url(std::string* why);
  // Puts the store and the sender in the services.
  void attach_all();
  // Every row's stored document, in insertion order (on engines without a row order, in id order:
  // tests there insert in id order).
  std::vector<Json> rows(const std::string& table);
  size_t count(const std::string& table);
  // The markdown files under `dir`, by file name.
  static std::vector<std::string> notes_in(const fs::path& dir);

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

OperatorFeedEvent feed_event(std::string id, OperatorFeedKind kind, std::string timestamp,
                             std::optional<std::string> entity_id = std::nullopt);

Entity entity(std::string id, std::string name, std::optional<std::string> workspace_id = std::nullopt);

}  // namespace qv::gateway::feed_test
