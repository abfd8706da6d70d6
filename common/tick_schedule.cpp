/*
 * Computes the next due time of a periodic loop purely from its arguments, with no state kept
 * between calls.
 */
#include "common/tick_schedule.hpp"

namespace qv {

std::chrono::steady_clock::time_point next_tick_due(std::chrono::steady_clock::time_point start,
                                                    std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::duration period,
                                                    std::chrono::steady_clock::time_point now,
                                                    MissedTicks missed) {
  const auto next = due + period;
  if (missed == MissedTicks::Burst || next > now || period <= period.zero()) return next;
  // Integer division drops the part period: with start 0, period 10 and now 37 the answer is 30.
  return start + period * ((now - start) / period);
}

}  // namespace qv
