#pragma once
// Something derived from one version of a guarded value, kept while the value stays at that version:
// a periodic loop over a list nobody changed since its last pass looks at what it derived then (the
// positions of the few items it cares about, say) instead of walking the whole list again. Versions
// are never shared between values (common/guarded.hpp), so one memo may serve several lists.
// Call it under the value's read lock (`read_versioned`), so the version names what is read.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/guarded.hpp"

namespace qv {

template <class Derived, class Key = unsigned long long>
class ListMemo {
 public:
  // Runs `use(const Derived&)` on what was derived for `key` (a version, with whatever else the
  // derivation depends on), deriving it again first with `derive()` when the key moved.
  template <class Derive, class Use>
  auto use(const Key& key, Derive&& derive, Use&& use) {
    std::lock_guard lock(mutex_);
    if (!kept_ || !(key_ == key)) {
      kept_.emplace(std::forward<Derive>(derive)());
      key_ = key;
    }
    return std::forward<Use>(use)(std::as_const(*kept_));
  }

 private:
  std::mutex mutex_;
  std::optional<Derived> kept_;
  Key key_{};
};

// The positions of the items of one list that a test picks, ascending, kept from version to version
// by what the list's noted writes say they did (ListJournal): a periodic loop over a large list that
// changes a little between its passes tests again only the items written since, and derives them all
// again only after a write that did not say what it did. The test must depend on the item alone.
// Call it under the list's read lock (`read_journaled`).
template <class T>
class JournaledPicks {
 public:
  // Runs `use(const std::vector<uint32_t>&)` on the positions in `items` (version `version` of the
  // list `list`) of the items `pick(const T&)` chooses.
  template <class Pick, class Use>
  auto use(const void* list, const std::vector<T>& items, unsigned long long version,
           const ListJournal& journal, Pick&& pick, Use&& use) {
    std::lock_guard lock(mutex_);
    if (!kept_ || list != list_ || (version != version_ && !follow(items, journal, pick))) {
      derive(items, pick);
      list_ = list;
      kept_ = true;
    }
    version_ = version;
    return std::forward<Use>(use)(std::as_const(positions_));
  }

 private:
  template <class Pick>
  void derive(const std::vector<T>& items, Pick& pick) {
    picked_.assign(items.size(), 0);
    positions_.clear();
    for (size_t i = 0; i < items.size(); ++i) {
      if (!pick(items[i])) continue;
      picked_[i] = 1;
      positions_.push_back(static_cast<uint32_t>(i));
    }
  }

  // Brings the positions from `version_` to the list as it is; false, before anything changes, when
  // the writes since cannot say what they did.
  template <class Pick>
  bool follow(const std::vector<T>& items, const ListJournal& journal, Pick& pick) {
    const std::optional<ListChanges> changes = journal.since(version_, items.size());
    if (!changes || changes->appended_from != picked_.size() || items.size() < picked_.size()) return false;
    for (size_t at : changes->changed) {
      const char now = pick(items[at]) ? 1 : 0;
      if (now == picked_[at]) continue;
      picked_[at] = now;
      const auto position = static_cast<uint32_t>(at);
      const auto where = std::lower_bound(positions_.begin(), positions_.end(), position);
      if (now) {
        positions_.insert(where, position);
      } else {
        positions_.erase(where);
      }
    }
    for (size_t at = picked_.size(); at < items.size(); ++at) {
      const bool now = pick(items[at]);
      picked_.push_back(now ? 1 : 0);
      if (now) positions_.push_back(static_cast<uint32_t>(at));
    }
    return true;
  }

  std::mutex mutex_;
  bool kept_ = false;
  const void* list_ = nullptr;
  unsigned long long version_ = 0;
  std::vector<char> picked_;         // per position of the list: whether it is picked
  std::vector<uint32_t> positions_;  // of those picked, ascending
};

}  // namespace qv
