#pragma once
// Retention of the world's growing lists, counted per workspace: each workspace keeps its own
// newest records, so one workspace's records never push out another's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::gateway {

// For every workspace holding more than `limit` records of `list` (oldest first), removes its
// oldest records that `droppable` accepts until it holds `limit` or has none of those left; the
// records kept keep their order. `workspace_of(record)` answers a `const std::string&` that outlives
// the call. Answers the ids of the records removed, in list order.
template <class T, class WorkspaceOf, class Droppable>
std::vector<std::string> trim_per_workspace(std::vector<T>& list, size_t limit, WorkspaceOf&& workspace_of,
                                            Droppable&& droppable) {
  std::vector<std::string> removed;
  // No workspace can hold more than the whole list.
  if (list.size() <= limit) return removed;
  // A list is trimmed on every append, and mostly holds the records of a few workspaces: a short
  // table looked through in turn costs less than hashing each record's workspace, and the list is compacted
  // where it stands, so that an append past the limit moves records down instead of allocating and
  // filling a second list (the operator feed's 500 events are a large block).
  struct Count {
    const std::string* workspace;
    size_t excess;
  };
  std::vector<Count> counts;
  // Past a few workspaces (a team's personal spaces) they are found by hash after all.
  constexpr size_t kLookedThrough = 8;
  std::unordered_map<std::string_view, uint32_t> many;
  std::vector<uint32_t> bucket(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& workspace = workspace_of(list[i]);
    size_t at = 0;
    if (many.empty()) {
      while (at < counts.size() && counts[at].workspace != &workspace && *counts[at].workspace != workspace)
        ++at;
    } else if (auto found = many.find(workspace); found != many.end()) {
      at = found->second;
    } else {
      at = counts.size();
    }
    if (at == counts.size()) {
      counts.push_back(Count{&workspace, 0});
      if (!many.empty()) {
        many.emplace(workspace, static_cast<uint32_t>(at));
      } else if (counts.size() > kLookedThrough) {
        for (size_t c = 0; c < counts.size(); ++c)
          many.emplace(*counts[c].workspace, static_cast<uint32_t>(c));
      }
    }
    bucket[i] = static_cast<uint32_t>(at);
    ++counts[at].excess;
  }
  bool any = false;
  for (auto& c : counts) {
    c.excess = c.excess > limit ? c.excess - limit : 0;
    any = any || c.excess > 0;
  }
  if (!any) return removed;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    size_t& over = counts[bucket[i]].excess;
    if (over > 0 && droppable(list[i])) {
      removed.push_back(list[i].id);
      --over;
      continue;
    }
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  return removed;
}

}  // namespace qv::gateway
