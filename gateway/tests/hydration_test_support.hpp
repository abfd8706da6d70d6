#pragma once
// What the tests of write-through, hydration, seeds, personal spaces and recovery share: a private
// folder, HOME and the working directory pointed at it, coroutine runners, and record builders.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/state/control_state.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::test_support {

// A fresh folder that is also HOME and the working directory for the test's lifetime.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/qv-hyd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* home = std::getenv("HOME");
    if (home) old_home_ = home;
    ::setenv("HOME", dir_.c_str(), 1);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::current_path(dir_ / "work");
  }
  ~TempHome() {
    std::filesystem::current_path(old_cwd_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path data() const { return dir_ / ".quorvessan-world"; }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  std::filesystem::path old_cwd_;
};

inline void run_void(boost::asio::awaitable<void> coro) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// Runs every coroutine at once on `threads` threads and waits for all of them.
inline void run_concurrently(std::vector<boost::asio::awaitable<void>> coros, int threads) {
  boost::asio::io_context io;
  std::atomic<int> failures{0};
  for (auto& c : coros)
    boost::asio::co_spawn(io, std::move(c), [&](std::exception_ptr e) { failures += e ? 1 : 0; });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A private in-memory database whose statements run on `pools`.
inline std::shared_ptr<memory::Database> memory_db(BlockingPools& pools) {
  auto db = memory::open_database("memory", pools.io());
  EXPECT_TRUE(db) << db.error().joined();
  return *db;
}

inline Task task(std::string id, TaskStatus status = TaskStatus::Queued, std::string tries = "0") {
  Task t;
  t.id = id;
  t.title = "task " + id;
  t.status = status;
  t.tries = std::move(tries);
  t.created_at = "2026-01-01T00:00:00+00:00";
  return t;
}

inline Entity entity(std::string id, std::string name = "N") {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "active";
  e.dept = "General";
  return e;
}

inline Mission mission(std::string id) {
  auto m = json::from_json<Mission>(R"({"id":")" + id +
                                    R"(","entity_id":"e1","title":"M","summary":"","status":"active","priority":"medium","goal":"g","created_at":"2026-01-01T00:00:00+00:00","updated_at":"2026-01-01T00:00:00+00:00"})");
  EXPECT_TRUE(m) << m.error().joined();
  return *m;
}

}  // namespace qv::gateway::test_support
