#pragma once
// The rhythm of a loop that ticks once per period, counted from its first tick.

#include <chrono>

namespace qv {

enum class MissedTicks {
  Skip,   // a tick that overran its period is followed by one overdue tick at once, then whole periods
  Burst,  // missed ticks run back to back until the loop has caught up
};

// When the tick after the one due at `due` is due, asked at `now` once that tick has ended; the
// loop's first tick was due at `start`. Without an overrun that is one period after `due`. After an
// overrun it is, with Skip, the last whole period at or before `now` (so it runs at once, and the one
// after it falls on the next whole period again); with Burst, one period after `due` all the same.
std::chrono::steady_clock::time_point next_tick_due(std::chrono::steady_clock::time_point start,
                                                    std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::duration period,
                                                    std::chrono::steady_clock::time_point now,
                                                    MissedTicks missed);

}  // namespace qv
