#pragma once
// For a check of a time limit that shows only if the limit lands after the program has reached a
// point (started its grandchild, printed "ready"), which a loaded machine can delay past any fixed
// limit. The test's own fact decides whether a try counts, never a guess at how slow the machine is.

#include <chrono>

namespace qv::test {

// Runs `attempt(limit)` with `first`, then with twice the limit each time it returns false (the
// limit ended the run too early to show anything), up to 64 times `first`. The last limit given.
template <class Attempt>
std::chrono::milliseconds with_growing_limit(std::chrono::milliseconds first, Attempt&& attempt) {
  auto limit = first;
  while (!attempt(limit) && limit < first * 64) limit *= 2;
  return limit;
}

}  // namespace qv::test
