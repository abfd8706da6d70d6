#pragma once
// A paged listing as committed while some changes of its records are not: filtered, counted and paged
// by what other readers are shown (write_through.hpp, `committed_task` and its like), at the cost of
// the page and of the changes held, not of the list. The index of a listing follows the live records;
// only the records with a change held can read otherwise as committed, and each of them stays where
// it is in the list (a record leaves the list only once its deletion is decided), so the committed
// matches are the live ones less those whose committed version fails the filters, plus those whose
// committed version alone passes them.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/src/api/paging.hpp"

namespace qv::gateway::api {

// The records with a change held whose committed version and live version the filters judge
// differently, by their positions in the list, ascending.
struct CommittedShift {
  std::vector<uint32_t> out;  // the live version passes, the committed one does not (or is not shown)
  std::vector<uint32_t> in;   // the committed version passes, the live one does not
  bool none() const { return out.empty() && in.empty(); }
};

// Judges the records `ids` (those with a change held): `find(id)` is a record's position (npos:
// none), `live(position)` whether the live version passes the filters, `committed(position)`
// whether the version other readers are shown does (false when none is shown).
template <class Find, class Live, class Committed>
CommittedShift committed_shift(const std::vector<std::string>& ids, Find&& find, Live&& live,
                               Committed&& committed) {
  CommittedShift shift;
  for (const std::string& id : ids) {
    const size_t at = find(id);
    if (at == static_cast<size_t>(-1)) continue;
    const bool passes_live = live(at);
    const bool passes_committed = committed(at);
    if (passes_live && !passes_committed) shift.out.push_back(static_cast<uint32_t>(at));
    if (!passes_live && passes_committed) shift.in.push_back(static_cast<uint32_t>(at));
  }
  std::sort(shift.out.begin(), shift.out.end());
  std::sort(shift.in.begin(), shift.in.end());
  return shift;
}

// What a listing with `live_total` live matches serves as committed for `query`: the window over the
// committed matches, their number, and the places [live_begin, live_end) among the live matches
// whose positions `committed_positions` needs.
struct CommittedWindow {
  PageWindow window;
  uint64_t total = 0;
  uint64_t live_begin = 0;
  uint64_t live_end = 0;
};
CommittedWindow committed_window(uint64_t live_total, const CommittedShift& shift, const PageQuery& query);

// The positions, ascending, of the committed matches `plan.window` serves, from `live` (the
// positions, ascending, of the live matches at places [plan.live_begin, plan.live_end)).
std::vector<uint32_t> committed_positions(const CommittedWindow& plan, uint64_t live_total,
                                          const CommittedShift& shift, const std::vector<uint32_t>& live);

}  // namespace qv::gateway::api
