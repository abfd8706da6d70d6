#include "common/run_blocking.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "testing/run_coro.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using test::run_coro;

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
      for (int i = 0; i < 5; ++i) asio::post(*pool, [&ran] { ++ran; });
    }
    pools.join();
    EXPECT_EQ(ran.load(), 15);
  }  // a second join, from the destructor, is harmless
  EXPECT_EQ(ran.load(), 15);
}

TEST(BlockingPools, SizesFollowTheMachineWithinBounds) {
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
