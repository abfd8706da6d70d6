// A coroutine on a ScopedExecutor sees its own scope after every resumption, on whichever thread
// and through whatever it waited on; code run elsewhere sees none.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_rwlock.hpp"
#include "common/work_scope.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(WorkScope, EveryResumptionOfACoroutineSeesItsOwnScope) {
  asio::io_context io;
  asio::thread_pool elsewhere(2);
  AsyncRwLock lock;
  // Atomic because the coroutines run on three threads and on the pool.
  std::atomic<int> wrong{0};
  std::atomic<int> unscoped_elsewhere{0};
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<WorkScope>> scopes;
  auto check = [&](WorkScope* mine) {
    if (current_work_scope() != mine) ++wrong;
  };
  // Eight coroutines, two to a strand, handing one lock around and waiting on timers and on a pool.
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  // Coroutines i and i + 4 share strand i % 4, so two different scopes take turns on one strand,
  // and a scope left behind by one would show up in the other.
  for (int s = 0; s < 4; ++s) strands.push_back(asio::make_strand(io));
  for (int i = 0; i < 8; ++i) {
    auto scope = std::make_shared<WorkScope>();
    // Holding every scope to the end keeps their addresses distinct, so a comparison by pointer
    // cannot match a reused address.
    scopes.push_back(scope);
    WorkScope* mine = scope.get();
    asio::co_spawn(
        ScopedExecutor(strands[i % 4], scope),
        [&, mine]() -> asio::awaitable<void> {
          for (int round = 0; round < 50; ++round) {
            check(mine);
            {
              // The lock stays held across the timer wait, so the other coroutines queue up and
              // are resumed by a release made in another scope.
              auto held = co_await lock.write();
              check(mine);
              asio::steady_timer t(co_await asio::this_coro::executor, 100us);
              co_await t.async_wait(asio::use_awaitable);
              check(mine);
            }
            // The post runs through the pool, but the coroutine continues on its own executor,
            // where its scope must be current again.
            co_await asio::post(elsewhere, asio::use_awaitable);
            check(mine);
            // A coroutine of no scope started from inside this one stays outside it.
            co_await asio::co_spawn(
                elsewhere,
                [&]() -> asio::awaitable<void> {
                  if (current_work_scope() == nullptr) ++unscoped_elsewhere;
                  co_return;
                },
                asio::use_awaitable);
            check(mine);
          }
          ++finished;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // The threads start after the coroutines are spawned, because run() returns at once when there
  // is no work.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // Joined last: the pool's work comes from the coroutines, which have ended once the io threads
  // are joined.
  elsewhere.join();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(unscoped_elsewhere.load(), 8 * 50);
  EXPECT_EQ(current_work_scope(), nullptr);
}

TEST(WorkScope, WorkLeftRunningByAScopedCoroutineRunsOutsideItsScope) {
  asio::io_context io;
  auto scope = std::make_shared<WorkScope>();
  // Plain variables are enough here, since a single thread runs the io_context.
  WorkScope* in_parent = nullptr;
  int left_running = 0;
  int scoped_in_left = 0;
  int of_no_scope = 0;
  asio::co_spawn(
      ScopedExecutor(asio::make_strand(io), scope),
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        in_parent = current_work_scope();
        auto left = outside_work_scope(ex);
        // The executor handed back still wraps a ScopedExecutor, now with a null scope. This check
        // and the next add one each, hence the 2 expected below.
        const auto* scoped = left.target<ScopedExecutor>();
        if (scoped && scoped->scope() == nullptr) ++of_no_scope;
        // Already outside: the same executor again.
        if (outside_work_scope(left) == left) ++of_no_scope;
        asio::co_spawn(
            left,
            [&]() -> asio::awaitable<void> {
              for (int i = 0; i < 3; ++i) {
                if (current_work_scope() != nullptr) ++scoped_in_left;
                // Posting to its own executor forces a real resumption, so the scope is checked at
                // the start and after being resumed twice.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              }
              ++left_running;
            },
            asio::detached);
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(in_parent, scope.get());
  EXPECT_EQ(of_no_scope, 2);
  EXPECT_EQ(left_running, 1);
  EXPECT_EQ(scoped_in_left, 0);
}

TEST(WorkScope, ATicketBoundLeavesTheScopeMarkedInsteadOfGrowing) {
  WorkScope scope;
  // Ten distinct tickets more than the bound. The set must stop growing and raise the flag, and
  // clear() must reset both so that the scope can be used again.
  for (uint64_t t = 1; t <= WorkScope::kMaxTickets + 10; ++t) scope.note(t);
  EXPECT_TRUE(scope.overflowed);
  EXPECT_LE(scope.tickets.size(), WorkScope::kMaxTickets);
  scope.clear();
  EXPECT_FALSE(scope.overflowed);
  EXPECT_TRUE(scope.tickets.empty());
}

}  // namespace
}  // namespace qv
