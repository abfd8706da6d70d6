#include "common/failure_throttle.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = FailureThrottle::Clock;

TEST(FailureThrottle, WaitsRoundDownWithAFloorOfOne) {
  FailureThrottle throttle;
  const auto t0 = Clock::time_point{} + 10000s;
  for (int i = 0; i < 5; ++i) throttle.record_failure("k", t0);
  EXPECT_EQ(throttle.record_failure("k", t0), 1u);
  EXPECT_EQ(throttle.retry_after("k", t0 + 800ms), 1u);  // 0.2 s left
  EXPECT_EQ(throttle.retry_after("k", t0 + 100ms), 1u);  // 0.9 s left
  EXPECT_EQ(throttle.retry_after("k", t0 + 1s), std::nullopt);
  // The 9th failure blocks 8 s; 4.9 s left shows as 4.
  const auto t1 = t0 + 1s;
  throttle.record_failure("k", t1);
  throttle.record_failure("k", t1);
  EXPECT_EQ(throttle.record_failure("k", t1), 8u);
  EXPECT_EQ(throttle.retry_after("k", t1 + 3100ms), 4u);
  EXPECT_EQ(throttle.retry_after("never", t1), std::nullopt);
}

TEST(FailureThrottle, TheHourIsStrict) {
  FailureThrottle throttle;
  const auto t0 = Clock::time_point{} + 10000s;
  for (int i = 0; i < 5; ++i) throttle.record_failure("k", t0);
  // Exactly an hour later the count goes on; the sweep keeps the record at exactly an hour.
  throttle.sweep(t0 + 3600s);
  EXPECT_EQ(throttle.size(), 1u);
  EXPECT_EQ(throttle.record_failure("k", t0 + 3600s), 1u);
  throttle.sweep(t0 + 7200s + 500ms);
  EXPECT_EQ(throttle.size(), 0u);
  // Many failures: every one from the 16th on blocks the ceiling, and nothing overflows.
  for (int i = 1; i < 15; ++i) throttle.record_failure("m", t0);
  EXPECT_EQ(throttle.record_failure("m", t0), 512u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(throttle.record_failure("m", t0), 900u);
}

}  // namespace
}  // namespace qv
