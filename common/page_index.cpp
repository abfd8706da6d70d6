/*
 * Groups the ranks of a list by key with a counting sort and answers counts and pages from the
 * groups. The ranks of key k lie in `ranks_` from `starts_[k]` up to, not including, `starts_[k +
 * 1]`, ascending. Edits must keep this in step with `keys_`, since `slice` searches the groups by
 * halving and moves between the three arrays. Flags passed to `count` and `slice` need one entry
 * per key, so those taken before `widen` adds keys are too short afterwards.
 */
#include "common/page_index.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <queue>
#include <utility>

namespace qv {

PageIndex::PageIndex(std::vector<uint32_t> keys, uint32_t key_count) : keys_(std::move(keys)) {
  // Counts go one slot to the right so that the running sum turns them into starts. Keys {1, 0, 1}
  // with two keys count to {0, 1, 2}, sum to {0, 1, 3} and give ranks {1, 0, 2}.
  starts_.assign(static_cast<size_t>(key_count) + 1, 0);
  for (uint32_t k : keys_) ++starts_[k + 1];
  std::partial_sum(starts_.begin(), starts_.end(), starts_.begin());
  ranks_.resize(keys_.size());
  std::vector<uint32_t> next(starts_.begin(), starts_.end() - 1);
  for (size_t r = 0; r < keys_.size(); ++r) ranks_[next[keys_[r]]++] = static_cast<uint32_t>(r);
}

void PageIndex::widen(uint32_t key_count) {
  if (starts_.empty()) starts_.push_back(0);
  // New keys start where the last range ends, which makes their ranges empty.
  if (key_count + size_t{1} > starts_.size()) starts_.resize(key_count + size_t{1}, starts_.back());
}

void PageIndex::append(uint32_t key) {
  const uint32_t rank = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  // The highest rank yet: last among its key's.
  ranks_.insert(ranks_.begin() + starts_[key + 1], rank);
  for (size_t k = key + size_t{1}; k < starts_.size(); ++k) ++starts_[k];
}

// For keys {1, 0, 1}, giving rank 0 the key 0 turns ranks {1, 0, 2} into {0, 1, 2} and starts {0,
// 1, 3} into {0, 2, 3}.
void PageIndex::set_key(size_t rank, uint32_t key) {
  const uint32_t was = keys_[rank];
  if (was == key) return;
  keys_[rank] = key;
  const auto r = static_cast<uint32_t>(rank);
  const auto from = std::lower_bound(ranks_.begin() + starts_[was], ranks_.begin() + starts_[was + 1], r);
  const auto at = std::lower_bound(ranks_.begin() + starts_[key], ranks_.begin() + starts_[key + 1], r);
  // The ranks between the old place and the new shift by one, and so do the starts of the keys
  // between the two.
  if (was < key) {
    std::rotate(from, from + 1, at);
    *(at - 1) = r;
    for (uint32_t k = was + 1; k <= key; ++k) --starts_[k];
  } else {
    std::rotate(at, from, from + 1);
    *at = r;
    for (uint32_t k = key + 1; k <= was; ++k) ++starts_[k];
  }
}

// The span points into `ranks_`, so a later `append` may leave it dangling.
std::span<const uint32_t> PageIndex::ranks_of(uint32_t key) const {
  if (key >= key_count()) return {};
  return std::span<const uint32_t>(ranks_).subspan(starts_[key], starts_[key + 1] - starts_[key]);
}

uint64_t PageIndex::count(const std::vector<char>& admitted) const {
  uint64_t total = 0;
  for (uint32_t k = 0; k < key_count(); ++k) {
    if (admitted[k]) total += starts_[k + 1] - starts_[k];
  }
  return total;
}

std::vector<uint32_t> PageIndex::slice(const std::vector<char>& admitted, uint64_t begin,
                                       uint64_t end) const {
  std::vector<std::span<const uint32_t>> lists;
  uint64_t total = 0;
  for (uint32_t k = 0; k < key_count(); ++k) {
    if (!admitted[k] || starts_[k] == starts_[k + 1]) continue;
    lists.push_back(ranks_of(k));
    total += lists.back().size();
  }
  end = std::min(end, total);
  std::vector<uint32_t> out;
  if (begin >= end) return out;
  out.reserve(end - begin);
  if (total == keys_.size()) {
    // Everything is admitted: the places are the ranks.
    for (uint64_t r = begin; r < end; ++r) out.push_back(static_cast<uint32_t>(r));
    return out;
  }
  if (lists.size() == 1) {
    const auto only = lists[0].subspan(begin, end - begin);
    return {only.begin(), only.end()};
  }

  // The rank of the first item served: the smallest rank with `begin` admitted items before it and
  // itself admitted, found by halving over the ranks.
  auto admitted_below = [&](uint32_t rank) {
    uint64_t n = 0;
    for (const auto& l : lists)
      n += static_cast<uint64_t>(std::lower_bound(l.begin(), l.end(), rank) - l.begin());
    return n;
  };
  uint32_t first = 0;
  if (begin > 0) {
    uint32_t lo = 0, hi = static_cast<uint32_t>(keys_.size() - 1);
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      // More than `begin` admitted items up to `mid` means the wanted one is at `mid` or before.
      // With ranks 0, 2 and 3 of four admitted and `begin` 1, the search narrows from [0, 3] to
      // [2, 3] to [2, 2].
      if (admitted_below(mid + 1) > begin) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    first = lo;
  }

  // Then the lists merged from there, smallest rank first.
  using Head = std::pair<uint32_t, size_t>;  // rank, position in the flat list of ranks
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  for (const auto& l : lists) {
    auto it = std::lower_bound(l.begin(), l.end(), first);
    if (it != l.end()) heads.emplace(*it, static_cast<size_t>(&*it - ranks_.data()));
  }
  while (out.size() < end - begin && !heads.empty()) {
    const auto [rank, at] = heads.top();
    heads.pop();
    out.push_back(rank);
    const uint32_t key = keys_[rank];
    // `at` is a place in `ranks_`, so the next rank of the same key sits beside it until the next
    // key's start. The heap thus holds at most one rank per key.
    if (at + 1 < starts_[key + 1]) heads.emplace(ranks_[at + 1], at + 1);
  }
  return out;
}

uint64_t count_among(const PageIndex& index, std::span<const uint32_t> ranks,
                     const std::vector<char>& admitted) {
  uint64_t total = 0;
  for (uint32_t r : ranks) total += admitted[index.key_at(r)] ? 1 : 0;
  return total;
}

std::vector<uint32_t> slice_among(const PageIndex& index, std::span<const uint32_t> ranks,
                                  const std::vector<char>& admitted, uint64_t begin, uint64_t end) {
  std::vector<uint32_t> out;
  uint64_t place = 0;
  for (uint32_t r : ranks) {
    if (place >= end) break;
    if (!admitted[index.key_at(r)]) continue;
    // `place` counts admitted items only: with ranks {2, 5, 7, 9} and 5 refused, [1, 3) gives 7
    // and 9.
    if (place++ >= begin) out.push_back(r);
  }
  return out;
}

}  // namespace qv
