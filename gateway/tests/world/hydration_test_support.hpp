#pragma once
// What the tests of write-through, hydration, seeds, personal spaces and recovery share: a private
// folder, HOME and the working directory pointed at it, coroutine runners, and record builders.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/state/control_state.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::test_support {

// These helpers are compiled once, in hydration_test_support.cpp, not in every test file.

// A fresh folder that is also HOME and the working directory for the test's lifetime.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path data() const { return dir_ / ".quorvessan-world"; }

  static void write(const std::filesystem::path& path, const std::string& text);

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  std::filesystem::path old_cwd_;
};

void run_void(boost::asio::awaitable<void> coro);

// Runs every coroutine at once on `threads` threads and waits for all of them.
void run_concurrently(std::vector<boost::asio::awaitable<void>> coros, int threads);

// A private in-memory database whose statements run on `pools`.
std::shared_ptr<memory::Database> memory_db(BlockingPools& pools);

Task task(std::string id, TaskStatus status = TaskStatus::Queued, std::string tries = "0");

Entity entity(std::string id, std::string name = "N");

Mission mission(std::string id);

}  // namespace qv::gateway::test_support
