/*
 * Runs small jobs on the pools' threads and checks what the awaiting side gets back: values,
 * failures, and exceptions turned into errors. The run_blocking tests drive one awaitable at a
 * time through run_coro and read its Result. The pool tests mostly post jobs straight to the
 * executors instead, so they must call join() before reading what those jobs wrote.
 */
#include "common/run_blocking.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "testing/run_coro.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using test::run_coro;

// Has no what() to report, so it takes the path for exceptions not derived from std::exception.
struct NotAStdException {};

TEST(RunBlocking, AnswersWhatTheWorkAnsweredOffTheCallersThread) {
  BlockingPools pools;
  const auto caller = std::this_thread::get_id();
  auto where = run_coro(
      run_blocking(pools.io(), [caller]() -> Result<bool> { return std::this_thread::get_id() != caller; }));
  ASSERT_TRUE(where);
  EXPECT_TRUE(*where);
  auto failed = run_coro(run_blocking(pools.io(), []() -> Status { return fail("disk full"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), std::vector<std::string>{"disk full"});
}

// The process lives on and the caller gets the exception as an error; the pool keeps serving.
TEST(RunBlocking, AnExceptionComesBackAsAnError) {
  // With a single io thread, the last job, which answers 7, has to run after two others have
  // thrown there.
  BlockingPools pools({.io = 1});
  auto thrown =
      run_coro(run_blocking(pools.io(), []() -> Result<int> { throw std::runtime_error("no such row"); }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().chain(),
            (std::vector<std::string>{"blocking work threw an exception", "no such row"}));

  auto odd = run_coro(run_blocking(pools.io(), []() -> Status { throw NotAStdException{}; }));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().joined(), "blocking work threw an exception: an exception of unknown type");

  auto after = run_coro(run_blocking(pools.io(), []() -> Result<int> { return 7; }));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 7);
}

TEST(RunBlocking, CallCatchingDoesTheSameOnThisThread) {
  auto throwing = []() -> Result<int> { throw std::logic_error("bad"); };
  auto r = call_catching(throwing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined(), "blocking work threw an exception: bad");
  auto fine = []() -> Status { return {}; };
  EXPECT_TRUE(call_catching(fine));
}

TEST(BlockingPools, JoinRunsWhatWasQueuedFirst) {
  std::atomic<int> ran{0};
  {
    BlockingPools pools({.io = 1, .cpu = 1, .net = 1});
    for (auto* pool : {&pools.io(), &pools.cpu(), &pools.net()}) {
      // Three pools times 5 jobs gives the 15 expected below; the counter is atomic because the
      // pools' threads raise it concurrently.
      for (int i = 0; i < 5; ++i) asio::post(*pool, [&ran] { ++ran; });
    }
    pools.join();
    EXPECT_EQ(ran.load(), 15);
  }  // a second join, from the destructor, is harmless
  EXPECT_EQ(ran.load(), 15);
}

// A thread's nice value on Linux is its own (the process's is its first thread's): every thread of the
// bulk pool must have lowered it, and the other pools keep the caller's.
TEST(BlockingPools, BulkThreadsRunBelowTheOthers) {
  constexpr int kThreads = 3;
  BlockingPools pools({.io = 1, .bulk = kThreads});
  auto nice_here = [] {
    // getpriority can rightly return -1, so only errno tells a failure from a nice value; -100
    // lies outside the nice range.
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return errno == 0 ? n : -100;
  };
  const int caller = nice_here();
  ASSERT_NE(caller, -100);
  auto io = run_coro(run_blocking(pools.io(), [&]() -> Result<int> { return nice_here(); }));
  ASSERT_TRUE(io);
  EXPECT_EQ(*io, caller);
  // Jobs that each wait until all are running are on as many threads as there are jobs.
  std::latch all_running(kThreads);
  std::mutex m;
  std::set<std::thread::id> threads;
  std::vector<int> seen;
  for (int i = 0; i < kThreads; ++i) {
    asio::post(pools.bulk(), [&] {
      // No thread can take a second job before all three have arrived. With fewer threads than
      // jobs the test would hang here rather than fail.
      all_running.arrive_and_wait();
      // Locked only after the wait: a job holding the mutex while waiting would keep the others'
      // results out.
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
      seen.push_back(nice_here());
    });
  }
  pools.join();
  EXPECT_EQ(threads.size(), static_cast<size_t>(kThreads));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  // A caller at nice 0 expects 10, while one already at 15 expects 15.
  for (int n : seen) EXPECT_EQ(n, std::max(caller, 10));
}

TEST(BlockingPools, SizesFollowTheMachineWithinBounds) {
  // Zero cores is what std::thread::hardware_concurrency() gives when the count is unknown, and it
  // sizes like one core. Six cores give 6, 3, 6, 6; 64 cores stop at 8, 4, 8, 8.
  struct Case {
    unsigned cores;
    size_t io, cpu, net, db_reads;
  } cases[] = {
      {0, 4, 1, 2, 1}, {1, 4, 1, 2, 1}, {2, 4, 1, 2, 2}, {6, 6, 3, 6, 6}, {64, 8, 4, 8, 8},
  };
  for (const auto& c : cases) {
    auto s = BlockingPoolSizes::for_machine(c.cores);
    EXPECT_EQ(s.io, c.io) << c.cores;
    EXPECT_EQ(s.cpu, c.cpu) << c.cores;
    EXPECT_EQ(s.net, c.net) << c.cores;
    EXPECT_EQ(s.db_reads, c.db_reads) << c.cores;
  }
}

}  // namespace
}  // namespace qv
