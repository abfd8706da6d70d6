#pragma once
// Retention of the world's growing lists, counted per workspace: each workspace keeps its own
// newest records, so one workspace's records never push out another's.

#include <cstddef>
#include <string>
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
  std::unordered_map<std::string, size_t> index_of;
  std::vector<size_t> bucket(list.size());
  std::vector<size_t> excess;  // first the count of each workspace
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& workspace = workspace_of(list[i]);
    auto found = index_of.find(workspace);
    if (found == index_of.end()) {
      found = index_of.emplace(workspace, excess.size()).first;
      excess.push_back(0);
    }
    bucket[i] = found->second;
    ++excess[found->second];
  }
  bool any = false;
  for (auto& n : excess) {
    n = n > limit ? n - limit : 0;
    any = any || n > 0;
  }
  if (!any) return removed;
  std::vector<T> kept;
  kept.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    size_t& over = excess[bucket[i]];
    if (over > 0 && droppable(list[i])) {
      removed.push_back(list[i].id);
      --over;
    } else {
      kept.push_back(std::move(list[i]));
    }
  }
  list = std::move(kept);
  return removed;
}

}  // namespace qv::gateway
