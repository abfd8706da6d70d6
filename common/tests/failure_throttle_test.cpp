#include "common/failure_throttle.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

// Attempts begun on one thread; the test holds each granted attempt and decides its outcome, and
// `step()` runs whatever can run now. `log` lists what each attempt got, in order.
struct Burst {
  void step() {
    io.restart();
    io.poll();
  }
  void begin(const std::string& name, const std::string& key = "k") {
    boost::asio::co_spawn(
        io,
        [this, name, key]() -> boost::asio::awaitable<void> {
          auto got = co_await throttle.begin(key);
          if (got) {
            log.push_back(name);
            held.emplace(name, std::move(*got));
          } else {
            const bool busy = got.error().reason == FailureThrottle::Refused::Reason::Busy;
            log.push_back(name + (busy ? " busy " : " blocked ") + std::to_string(got.error().retry_after));
          }
        },
        boost::asio::detached);
    step();
  }
  FailureThrottle::Attempt take(const std::string& name) {
    auto it = held.find(name);
    EXPECT_NE(it, held.end()) << name;
    FailureThrottle::Attempt a = std::move(it->second);
    held.erase(it);
    return a;
  }

  boost::asio::io_context io;
  FailureThrottle throttle;
  std::vector<std::string> log;
  std::map<std::string, FailureThrottle::Attempt> held;
};

using Log = std::vector<std::string>;

TEST(FailureThrottle, ABurstIsTriedOneAtATimeInArrivalOrderAndCountedBeforeItsWork) {
  Burst b;
  b.begin("a");
  b.begin("other", "k2");  // another key has a turn of its own
  EXPECT_EQ(b.log, (Log{"a", "other"}));
  EXPECT_EQ(b.throttle.size(), 2u);  // counted before any outcome
  for (size_t i = 1; i <= FailureThrottle::kMaxWaiting; ++i) b.begin("w" + std::to_string(i));
  b.begin("late");
  EXPECT_EQ(b.log, (Log{"a", "other", "late busy 1"}));

  // Each failure hands the turn to the next in line; the sixth starts the 1 s block, and the rest of
  // the line is refused without being counted.
  EXPECT_EQ(b.take("a").failed(), std::nullopt);
  b.step();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(b.take("w" + std::to_string(i)).failed(), std::nullopt) << i;
    b.step();
  }
  EXPECT_EQ(b.take("w5").failed(), 1u);
  b.step();
  EXPECT_EQ(b.log, (Log{"a", "other", "late busy 1", "w1", "w2", "w3", "w4", "w5", "w6 blocked 1",
                        "w7 blocked 1", "w8 blocked 1"}));
  EXPECT_EQ(b.throttle.in_flight(), 1u);  // "other" still holds its own
  // Six failures counted: the seventh would block for 2 s.
  EXPECT_EQ(b.throttle.record_failure("k"), 2u);
}

TEST(FailureThrottle, AnAttemptSettlesItsCountAndPassesItsTurnHoweverItEnds) {
  Burst b;
  for (int i = 0; i < 5; ++i) b.throttle.record_failure("k");
  // Counted when it began, the sixth attempt would block; a refusal that checked no secret takes the
  // count back.
  b.begin("bad request");
  EXPECT_TRUE(b.throttle.retry_after("k"));
  b.take("bad request").not_a_guess();
  EXPECT_EQ(b.throttle.retry_after("k"), std::nullopt);
  EXPECT_EQ(b.throttle.in_flight(), 0u);

  // Dropped without an outcome (an exception, an abandoned request): the failure stands and the next
  // in line gets its turn.
  b.begin("dropped");
  b.begin("next");
  { FailureThrottle::Attempt gone = b.take("dropped"); }
  b.step();
  EXPECT_EQ(b.log, (Log{"bad request", "dropped", "next blocked 1"}));
  EXPECT_EQ(b.throttle.in_flight(), 0u);

  // A success forgets the key.
  b.throttle.record_success("k");
  b.begin("right");
  b.take("right").succeeded();
  EXPECT_EQ(b.throttle.size(), 0u);
  EXPECT_EQ(b.throttle.in_flight(), 0u);
}

TEST(FailureThrottle, TheBlockOfAFailedAttemptRunsFromItsOutcome) {
  Burst b;
  for (int i = 0; i < 5; ++i) b.throttle.record_failure("k");
  b.begin("sixth");
  // However long the work took, the wait starts when the failure is reported.
  const auto later = FailureThrottle::Clock::now() + 30s;
  EXPECT_EQ(b.take("sixth").failed(later), 1u);
  EXPECT_EQ(b.throttle.retry_after("k", later + 900ms), 1u);
  EXPECT_EQ(b.throttle.retry_after("k", later + 1s), std::nullopt);
}

}  // namespace
}  // namespace qv
