#pragma once
// Something derived from one version of a guarded value, kept while the value stays at that version:
// a periodic loop over a list nobody changed since its last pass looks at what it derived then (the
// positions of the few items it cares about, say) instead of walking the whole list again. Versions
// are never shared between values (common/guarded.hpp), so one memo may serve several lists.
// Call it under the value's read lock (`read_versioned`), so the version names what is read.

#include <mutex>
#include <optional>
#include <utility>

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

}  // namespace qv
