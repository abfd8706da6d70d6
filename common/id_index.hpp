#pragma once
// Where each id of a list is, kept beside the list by its writes (common/guarded.hpp), so that a
// look-up by id costs one hash and a short probe instead of a walk of the list. The table holds
// positions only (no copy of an id): per item the hash of its id, and an open-addressed table of
// positions at most half full, about 16 bytes an item. A look-up compares the id of every candidate,
// so an index that fell behind a writer can miss an item but never answers the wrong one.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/digest.hpp"

namespace qv {

template <class Item>
class IdIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Derives the index from the whole list.
  void rebuild(const std::vector<Item>& items) {
    const size_t n = items.size();
    hashes_.resize(n);
    // A list of a million items is far larger than the caches, and each id is reached through its
    // item: both are fetched a few items ahead, so that their loads overlap instead of each waiting
    // for the one before (a start's index of a ten-year home took 160 ms of it, serially).
    for (size_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n) __builtin_prefetch(&items[i + 2 * kAhead].id);
      if (i + kAhead < n) __builtin_prefetch(items[i + kAhead].id.data());
      hashes_[i] = hash(items[i].id);
    }
    reslot(n);
  }

  // Follows a write that changed the items at `changed` (positions below `size_before`) in place and
  // appended the items from `size_before` on. A change of an item's id moves its entry.
  void follow(const std::vector<Item>& items, size_t size_before, const std::vector<size_t>& changed) {
    if (size_before != hashes_.size() || items.size() < size_before) {
      rebuild(items);
      return;
    }
    for (size_t p : changed) {
      if (p >= size_before) continue;
      const uint64_t h = hash(items[p].id);
      if (h == hashes_[p]) continue;
      unslot(static_cast<uint32_t>(p));
      hashes_[p] = h;
      slot(static_cast<uint32_t>(p));
    }
    if (items.size() == size_before) return;
    // Grown by push_back's own doubling: room for exactly the new items would move every hash on
    // every append, a copy of the whole index per task created.
    for (size_t p = size_before; p < items.size(); ++p) hashes_.push_back(hash(items[p].id));
    if (2 * items.size() > slots_.size()) {
      reslot(items.size());
      return;
    }
    for (size_t p = size_before; p < items.size(); ++p) slot(static_cast<uint32_t>(p));
  }

  // The position of the first item of `items` (the list this index follows) whose id is `id`; npos
  // when there is none.
  size_t find(const std::vector<Item>& items, std::string_view id) const {
    if (slots_.empty()) return npos;
    const uint64_t h = hash(id);
    size_t best = npos;
    for (size_t s = h & mask(); slots_[s] != kEmpty; s = (s + 1) & mask()) {
      const uint32_t p = slots_[s];
      if (hashes_[p] == h && p < items.size() && std::string_view(items[p].id) == id)
        best = std::min<size_t>(best, p);
    }
    return best;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kAhead = 8;

  static uint64_t hash(std::string_view id) { return digest_text(id); }
  size_t mask() const { return slots_.size() - 1; }

  void reslot(size_t count) {
    slots_.assign(std::bit_ceil(std::max<size_t>(16, 2 * count + 2)), kEmpty);
    for (size_t p = 0; p < count; ++p) {
      if (p + kAhead < count) __builtin_prefetch(&slots_[hashes_[p + kAhead] & mask()]);
      slot(static_cast<uint32_t>(p));
    }
  }
  void slot(uint32_t p) {
    size_t s = hashes_[p] & mask();
    while (slots_[s] != kEmpty) s = (s + 1) & mask();
    slots_[s] = p;
  }
  // Takes `p` out, moving later entries of its run back so that no probe stops short of them.
  void unslot(uint32_t p) {
    size_t hole = hashes_[p] & mask();
    while (slots_[hole] != p) hole = (hole + 1) & mask();
    slots_[hole] = kEmpty;
    for (size_t s = (hole + 1) & mask(); slots_[s] != kEmpty; s = (s + 1) & mask()) {
      const size_t home = hashes_[slots_[s]] & mask();
      // The entry at `s` may fill the hole unless its home lies cyclically in (hole, s].
      const bool home_after_hole = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
      if (home_after_hole) continue;
      slots_[hole] = slots_[s];
      slots_[s] = kEmpty;
      hole = s;
    }
  }

  std::vector<uint64_t> hashes_;  // per position: the hash of its id
  std::vector<uint32_t> slots_;   // positions, or kEmpty; a power of two long
};

}  // namespace qv
