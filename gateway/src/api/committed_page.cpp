#include "gateway/src/api/committed_page.hpp"

#include <algorithm>

namespace qv::gateway::api {
namespace {

uint64_t count_below(const std::vector<uint32_t>& positions, uint32_t position) {
  return static_cast<uint64_t>(std::lower_bound(positions.begin(), positions.end(), position) -
                               positions.begin());
}

}  // namespace

CommittedWindow committed_window(uint64_t live_total, const CommittedShift& shift, const PageQuery& query) {
  CommittedWindow plan;
  const uint64_t out = shift.out.size();
  const uint64_t in = shift.in.size();
  // Every record of `out` is a live match, so this never goes below zero; guarded all the same.
  plan.total = live_total + in >= out ? live_total + in - out : 0;
  plan.window = page_window(plan.total, query);
  if (plan.window.begin >= plan.window.end) return plan;  // nothing served, nothing to read
  // A committed match's place is its live place, less the `out` before it, plus the `in` before it:
  // every live match served lies within these places.
  plan.live_begin = plan.window.begin > in ? plan.window.begin - in : 0;
  plan.live_end = std::min(live_total, plan.window.end + out);
  if (plan.live_end < plan.live_begin) plan.live_end = plan.live_begin;
  return plan;
}

std::vector<uint32_t> committed_positions(const CommittedWindow& plan, uint64_t live_total,
                                          const CommittedShift& shift, const std::vector<uint32_t>& live) {
  std::vector<uint32_t> served;
  const uint64_t begin = plan.window.begin;
  const uint64_t end = plan.window.end;
  if (begin >= end) return served;
  served.reserve(end - begin);
  // The place of a committed match at `position` among the committed matches, given its live place.
  const auto place = [&](uint64_t live_place, uint32_t position) {
    return live_place + count_below(shift.in, position) - count_below(shift.out, position);
  };
  size_t l = 0;
  size_t n = 0;
  while (l < live.size() || n < shift.in.size()) {
    const bool take_live = n == shift.in.size() || (l < live.size() && live[l] < shift.in[n]);
    uint32_t position = 0;
    uint64_t live_place = 0;
    if (take_live) {
      position = live[l];
      live_place = plan.live_begin + l;
      ++l;
      if (std::binary_search(shift.out.begin(), shift.out.end(), position)) continue;
    } else {
      position = shift.in[n++];
      // Its live place is the number of live matches before it: known from `live` when live matches
      // read lie on both sides of it, or the read reached that end of the list. Otherwise it lies
      // before the first place served or after the last, and is not served.
      const bool known_before = plan.live_begin == 0 || l > 0;
      const bool known_after = plan.live_end == live_total || l < live.size();
      if (!known_before || !known_after) continue;
      live_place = plan.live_begin + l;
    }
    const uint64_t at = place(live_place, position);
    if (at >= end) break;
    if (at >= begin) served.push_back(position);
  }
  return served;
}

}  // namespace qv::gateway::api
