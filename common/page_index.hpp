#pragma once
// Paging a long list without walking it. Every item of the list carries a small key, chosen so that
// each filter of the listing passes or fails all items of one key alike (a key stands for, say, an
// entity and a status). The index keeps, per key, the ranks of its items in the listing's order, so
// counting the matches costs the number of keys and a page costs its own length (plus a logarithm
// to find where it starts), however long the list is.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

class PageIndex {
 public:
  PageIndex() = default;
  // `keys[r]` is the key of the item at rank r of the listing; every key is below `key_count`.
  PageIndex(std::vector<uint32_t> keys, uint32_t key_count);

  size_t size() const { return keys_.size(); }
  uint32_t key_count() const { return static_cast<uint32_t>(starts_.empty() ? 0 : starts_.size() - 1); }
  uint32_t key_at(size_t rank) const { return keys_[rank]; }
  // The ranks, ascending, of the items carrying `key`; the first one stands for the key when a
  // filter is tested on one item.
  std::span<const uint32_t> ranks_of(uint32_t key) const;

  // One flag per key: whether `passes(rank)`, asked for one item of the key (keys no item carries
  // stay out).
  template <class Passes>
  std::vector<char> admit(Passes&& passes) const {
    std::vector<char> admitted(key_count(), 0);
    for (uint32_t k = 0; k < key_count(); ++k) {
      if (starts_[k] != starts_[k + 1]) admitted[k] = passes(ranks_[starts_[k]]) ? 1 : 0;
    }
    return admitted;
  }

  // Edits that leave the index as one built from the edited keys would be, at a cost of the keys
  // and ranks moved (a memory move), not of a rebuild.
  // More keys, carried by no item yet; never fewer.
  void widen(uint32_t key_count);
  // An item at the end of the listing, carrying `key` (below `key_count`).
  void append(uint32_t key);
  // The item at `rank` now carries `key` (below `key_count`).
  void set_key(size_t rank, uint32_t key);

  // How many items carry a key that `admitted` (one flag per key) lets through.
  uint64_t count(const std::vector<char>& admitted) const;
  // The ranks, ascending, of the admitted items whose place among all admitted items lies in
  // [begin, end).
  std::vector<uint32_t> slice(const std::vector<char>& admitted, uint64_t begin, uint64_t end) const;

 private:
  std::vector<uint32_t> keys_;    // per rank
  std::vector<uint32_t> starts_;  // per key, where its ranks begin in `ranks_`; one more at the end
  std::vector<uint32_t> ranks_;   // the ranks grouped by key, ascending within each key
};

// Numbers for keys given as text (the fields that decide the filters, joined), in the order first
// seen.
class KeyNumbers {
 public:
  uint32_t operator()(const std::string& text) {
    return slots_.try_emplace(text, static_cast<uint32_t>(slots_.size())).first->second;
  }
  uint32_t count() const { return static_cast<uint32_t>(slots_.size()); }

 private:
  std::unordered_map<std::string, uint32_t> slots_;
};

// The admitted items among `ranks` (ascending ranks of `index`), for a filter the keys do not
// carry: how many there are, and those whose place among them lies in [begin, end).
uint64_t count_among(const PageIndex& index, std::span<const uint32_t> ranks,
                     const std::vector<char>& admitted);
std::vector<uint32_t> slice_among(const PageIndex& index, std::span<const uint32_t> ranks,
                                  const std::vector<char>& admitted, uint64_t begin, uint64_t end);

// The index of a collection at its current version, shared by concurrent listings. `get` runs
// under the collection's read lock, so every caller at one moment asks for the same version; the
// first builds (`build(previous)` with the index it replaces, or null) and the others wait for it
// instead of building the same thing side by side.
template <class Index>
class VersionedIndex {
 public:
  template <class Build>
  std::shared_ptr<const Index> get(unsigned long long version, Build&& build) {
    std::lock_guard lock(mutex_);
    if (!current_ || version_ != version) {
      current_ = std::make_shared<Index>(build(current_.get()));
      version_ = version;
    }
    return current_;
  }

  // The same, for an index that can follow the writes since its version: `update(index,
  // index_version)` brings `index` up to the current version and answers true, or answers false
  // before it changes anything, and then `build` runs. The index is edited where it is when no
  // listing holds it any longer, and in a copy when one does.
  template <class Build, class Update>
  std::shared_ptr<const Index> get(unsigned long long version, Build&& build, Update&& update) {
    std::lock_guard lock(mutex_);
    if (current_ && version_ != version) {
      // Holders take their reference under this mutex, so one count means no one else; the fence
      // orders the last reads of a holder that just let go before the edits.
      if (current_.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
      } else {
        current_ = std::make_shared<Index>(*current_);
      }
      if (!update(*current_, version_)) current_ = std::make_shared<Index>(build(current_.get()));
      version_ = version;
    } else if (!current_) {
      current_ = std::make_shared<Index>(build(nullptr));
      version_ = version;
    }
    return current_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Index> current_;
  unsigned long long version_ = 0;
};

}  // namespace qv
