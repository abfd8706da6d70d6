// The loops' first tick: posted at once, or kept while a start holds first ticks, and never run by a
// loop stopped meanwhile. The context is driven by `poll` on the test's thread, so "not yet" is what
// running every ready handler leaves, not a wait.

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "gateway/src/engine/periodic_loop.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

struct Counted {
  std::shared_ptr<int> ticks = std::make_shared<int>(0);

  PeriodicLoop::Tick tick() {
    return [ticks = ticks]() -> asio::awaitable<void> {
      ++*ticks;
      co_return;
    };
  }
  // The loop keeps its tick (and so this count) until it ends.
  bool loop_ended() const { return ticks.use_count() == 1; }
};

std::shared_ptr<PeriodicLoop> start(asio::io_context& io, Counted& counted) {
  return PeriodicLoop::start(io.get_executor(), std::chrono::hours(1), MissedTicks::Skip, counted.tick());
}

TEST(PeriodicLoop, TicksAtOnceWhenNothingHoldsIt) {
  asio::io_context io;
  Counted counted;
  auto loop = start(io, counted);
  EXPECT_EQ(*counted.ticks, 0) << "the first tick is posted, not run inside start";
  io.poll();
  EXPECT_EQ(*counted.ticks, 1);
  loop->stop();
  io.poll();
  EXPECT_TRUE(counted.loop_ended());
}

TEST(PeriodicLoop, AHeldFirstTickRunsOnceEveryHoldIsLetGo) {
  asio::io_context io;
  Counted counted;
  std::optional<PeriodicLoop::FirstTicksHeld> outer(std::in_place);
  PeriodicLoop::FirstTicksHeld inner;
  auto loop = start(io, counted);
  io.poll();
  EXPECT_EQ(*counted.ticks, 0);
  inner.release();
  inner.release();  // a second word changes nothing
  io.poll();
  EXPECT_EQ(*counted.ticks, 0) << "one hold is still kept";
  outer.reset();  // let go at the end of its life
  io.poll();
  EXPECT_EQ(*counted.ticks, 1);
  // A loop started with nothing held is not kept.
  Counted later;
  auto second = start(io, later);
  io.poll();
  EXPECT_EQ(*later.ticks, 1);
  loop->stop();
  second->stop();
  io.poll();
  EXPECT_TRUE(counted.loop_ended());
  EXPECT_TRUE(later.loop_ended());
}

TEST(PeriodicLoop, ALoopStoppedWhileHeldEndsWithoutTicking) {
  asio::io_context io;
  Counted counted;
  PeriodicLoop::FirstTicksHeld held;
  auto loop = start(io, counted);
  io.poll();
  loop->stop();
  io.poll();
  EXPECT_TRUE(counted.loop_ended());
  held.release();
  io.poll();
  EXPECT_EQ(*counted.ticks, 0);
}

}  // namespace
}  // namespace qv::gateway
