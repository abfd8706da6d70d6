// When a periodic loop ticks next, after short passes and after passes that overran their period.

#include <gtest/gtest.h>

#include "common/tick_schedule.hpp"

namespace qv {
namespace tick_schedule_test {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(TickScheduleTest, NextTickByCase) {
  const Clock::time_point start{seconds(1000)};
  struct Case {
    const char* name;
    int due;  // seconds after start
    int now;
    MissedTicks missed;
    int next;
  };
  // A 60-second loop.
  const std::vector<Case> cases = {
      {"short_pass_waits_a_period", 60, 61, MissedTicks::Skip, 120},
      {"pass_ending_just_before_the_next_tick", 60, 119, MissedTicks::Skip, 120},
      {"pass_ending_on_the_next_tick_runs_it_at_once", 60, 120, MissedTicks::Skip, 120},
      // A pass from 60 s to 200 s: the overdue tick runs at once (due at 180, the last whole period),
      // and the one after it falls on 240 again.
      {"overran_pass_runs_one_overdue_tick_at_once", 60, 200, MissedTicks::Skip, 180},
      {"after_the_overdue_tick_whole_periods_again", 180, 201, MissedTicks::Skip, 240},
      {"first_tick_overran", 0, 61, MissedTicks::Skip, 60},
      {"burst_makes_up_every_missed_tick", 60, 200, MissedTicks::Burst, 120},
      {"burst_without_overrun", 60, 61, MissedTicks::Burst, 120},
  };
  for (const auto& c : cases) {
    const auto next =
        next_tick_due(start, start + seconds(c.due), seconds(60), start + seconds(c.now), c.missed);
    EXPECT_EQ(next, start + seconds(c.next)) << c.name;
    // The loop waits for the returned time; an overdue tick must not wait at all.
    if (c.missed == MissedTicks::Skip && c.now >= c.due + 60) {
      EXPECT_LE(next, start + seconds(c.now)) << c.name;
    }
  }
}

}  // namespace tick_schedule_test
}  // namespace qv
