/*
 * Drives the lock with coroutines and checks who gets it, when, and on which executor. Most tests
 * go through a harness on one thread: a coroutine asks for the lock, notes its name once it has it
 * and parks its guard, and the test compares the noted order after each step. Two tests do without
 * it, one to see where and when a waiter resumes, the other to let many readers and writers
 * contend on several threads.
 */
#include "common/async_rwlock.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {
namespace {

namespace asio = boost::asio;

// Records which waiters got the lock, in order, and keeps their guards so the test decides when
// each one lets go. Everything runs on one thread; `step()` runs whatever can run now.
struct Harness {
  // Polling does not block, so a coroutine still waiting for the lock simply stays suspended and
  // the test can look at the order so far.
  void step() {
    io.restart();  // poll() leaves the context stopped once it runs out of work
    io.poll();
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // guards let go while the lock and the context still exist.
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> order;
  std::vector<std::pair<std::string, AsyncRwLock::ReadGuard>> readers;
  std::vector<std::pair<std::string, AsyncRwLock::WriteGuard>> writers;

  // `co_spawn` keeps the lambda, and with it the captured name, for as long as the coroutine
  // waits.
  void read(std::string name) {
    asio::co_spawn(
        io,
        [this, name]() -> asio::awaitable<void> {
          auto guard = co_await lock.read();
          // Reached only once the lock is granted, so a name in `order` is proof of a grant and
          // not of a request.
          order.push_back(name);
          readers.emplace_back(name, std::move(guard));
        },
        asio::detached);
    step();
  }
  void write(std::string name) {
    asio::co_spawn(
        io,
        [this, name]() -> asio::awaitable<void> {
          auto guard = co_await lock.write();
          order.push_back(name);
          writers.emplace_back(name, std::move(guard));
        },
        asio::detached);
    step();
  }
  // Unlocks the guard but leaves it in its list. A name that is still waiting has no guard yet and
  // matches nothing, so only holders can be released.
  void release(const std::string& name) {
    for (auto& [n, g] : readers)
      if (n == name) g.unlock();
    for (auto& [n, g] : writers)
      if (n == name) g.unlock();
    step();
  }
};

using Order = std::vector<std::string>;

TEST(AsyncRwLock, ReadersShareAndWriterWaitsForAllOfThem) {
  Harness h;
  h.read("r1");
  h.read("r2");
  EXPECT_EQ(h.order, (Order{"r1", "r2"}));
  h.write("w");
  EXPECT_EQ(h.order, (Order{"r1", "r2"}));
  h.release("r1");
  EXPECT_EQ(h.order, (Order{"r1", "r2"}));
  h.release("r2");
  EXPECT_EQ(h.order, (Order{"r1", "r2", "w"}));
}

// The queue is served in order of arrival: the reader between the two writers gets its turn before
// the second one.
TEST(AsyncRwLock, WriterExcludesReadersAndWriters) {
  Harness h;
  h.write("w1");
  h.read("r");
  h.write("w2");
  EXPECT_EQ(h.order, (Order{"w1"}));
  h.release("w1");
  EXPECT_EQ(h.order, (Order{"w1", "r"}));
  h.release("r");
  EXPECT_EQ(h.order, (Order{"w1", "r", "w2"}));
}

// Were later readers let in beside r1, a steady flow of them could keep the writer waiting
// forever.
TEST(AsyncRwLock, QueuedWriterGoesBeforeLaterReaders) {
  Harness h;
  h.read("r1");
  h.write("w");
  h.read("r2");  // a reader holds the lock, but the waiting writer came first
  EXPECT_EQ(h.order, (Order{"r1"}));
  h.release("r1");
  EXPECT_EQ(h.order, (Order{"r1", "w"}));
  h.release("w");
  EXPECT_EQ(h.order, (Order{"r1", "w", "r2"}));
}

// r1 and r2 stand next to each other in the queue and enter as one batch; r3 came after w2 and has
// to wait behind it. The batch is released in reverse, since the writer needs both gone, in
// whichever order.
TEST(AsyncRwLock, ReadersQueuedTogetherAreAdmittedTogether) {
  Harness h;
  h.write("w1");
  h.read("r1");
  h.read("r2");
  h.write("w2");
  h.read("r3");
  h.release("w1");
  EXPECT_EQ(h.order, (Order{"w1", "r1", "r2"}));
  h.release("r2");
  h.release("r1");
  EXPECT_EQ(h.order, (Order{"w1", "r1", "r2", "w2"}));
  h.release("w2");
  EXPECT_EQ(h.order, (Order{"w1", "r1", "r2", "w2", "r3"}));
}

TEST(AsyncRwLock, GuardsReleaseOnceWhetherDestroyedMovedOrUnlocked) {
  Harness h;
  h.read("r");
  {
    AsyncRwLock::ReadGuard moved = std::move(h.readers[0].second);
    EXPECT_FALSE(h.readers[0].second.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    h.readers.clear();  // the moved-from guard must not release
    // This writer is the probe: it would get in at once if clearing the list had released the hold
    // that `moved` now has.
    h.write("w");
    EXPECT_EQ(h.order, (Order{"r"}));
  }  // `moved` releases here
  // The release came from a destructor and not from `release`, so the waiter has to be given its
  // run here.
  h.step();
  EXPECT_EQ(h.order, (Order{"r", "w"}));

  // Refers into the list, so it must not be used once the list is cleared below.
  auto& w = h.writers[0].second;
  w.unlock();
  EXPECT_FALSE(w.owns_lock());
  w.unlock();  // a second unlock must not release someone else's hold
  h.read("r2");
  h.write("w2");
  EXPECT_EQ(h.order, (Order{"r", "w", "r2"}));
  // r2 holds the lock and w2 waits: a release too many here would let w2 in beside the reader.
  h.writers.clear();  // destroying the unlocked guard releases nothing either
  h.step();
  EXPECT_EQ(h.order, (Order{"r", "w", "r2"}));
  h.release("r2");
  EXPECT_EQ(h.order, (Order{"r", "w", "r2", "w2"}));
}

TEST(AsyncRwLock, WaiterResumesOnItsOwnExecutorAfterTheUnlockerMovesOn) {
  asio::io_context io;
  AsyncRwLock lock;
  auto strand = asio::make_strand(io);
  bool unlocking = false;
  bool resumed = false;
  // Starts as true so that the test fails if the waiter never gets to set it.
  bool resumed_inside_unlock = true;
  bool resumed_on_strand = false;

  // Lives outside the coroutine, so the lock stays held after that coroutine has ended.
  AsyncRwLock::WriteGuard held;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held = co_await lock.write(); }, asio::detached);
  io.run();
  ASSERT_TRUE(held.owns_lock());

  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        resumed = true;
        resumed_inside_unlock = unlocking;
        resumed_on_strand = strand.running_in_this_thread();
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(resumed);

  // One thread runs everything, so plain flags will do: `unlocking` is true only during the call,
  // and a waiter resumed from within it would see that.
  asio::post(io, [&] {
    unlocking = true;
    held.unlock();
    unlocking = false;
  });
  io.restart();
  io.run();
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(resumed_inside_unlock);
  EXPECT_TRUE(resumed_on_strand);
}

TEST(AsyncRwLock, KeepsReadersAndWritersApartOnManyThreads) {
  constexpr int kWriters = 8;
  constexpr int kReaders = 8;
  constexpr int kRounds = 300;
  asio::io_context io;
  AsyncRwLock lock;
  long counter = 0;  // deliberately unsynchronised: the lock is the only protection
  std::atomic<int> active_readers{0};
  std::atomic<int> active_writers{0};
  std::atomic<int> violations{0};

  for (int i = 0; i < kWriters; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await lock.write();
            if (active_writers.fetch_add(1) != 0 || active_readers.load() != 0) ++violations;
            // The value is read before the pause and written back after it, so a second writer let
            // in meanwhile would cause a lost update.
            const long seen = counter;
            // The guard is held across this suspension, and the coroutine may go on in another
            // thread, so the hold cannot belong to a thread.
            co_await asio::post(io, asio::use_awaitable);  // let other threads try to get in
            counter = seen + 1;
            active_writers.fetch_sub(1);
          }
        },
        asio::detached);
  }
  for (int i = 0; i < kReaders; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await lock.read();
            active_readers.fetch_add(1);
            if (active_writers.load() != 0) ++violations;
            const long seen = counter;
            co_await asio::post(io, asio::use_awaitable);
            // A writer that got in during the pause shows up here even if it had already left
            // again.
            if (counter != seen) ++violations;
            active_readers.fetch_sub(1);
          }
        },
        asio::detached);
  }

  std::vector<std::thread> threads;
  // The coroutines are spawned before this, because `run` returns at once when there is no work.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(violations.load(), 0);
  // Every round of every writer must count: 8 * 300 = 2400.
  EXPECT_EQ(counter, kWriters * kRounds);
}

}  // namespace
}  // namespace qv
