#pragma once
// A value behind its own read-write lock, reachable only through the lock. For state that is
// copied or changed in short critical sections; never hold it across a co_await (use AsyncRwLock).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/id_index.hpp"

namespace qv {

namespace detail {
// Versions are drawn from one process-wide sequence, so a version names one state of one value:
// two values (or one value rebuilt) never share a version, and a version kept from one value never
// matches another's by chance.
inline std::atomic<unsigned long long> next_version_source{1};
inline unsigned long long next_version() {
  return next_version_source.fetch_add(1, std::memory_order_relaxed);
}

// A list of items that declare `using indexed_by_id = void;` keeps an index by id (id_index.hpp).
template <class T>
concept KeepsIdIndex = requires { typename T::value_type::indexed_by_id; };
struct NoIdIndex {};
template <class T>
struct IdIndexOf {
  using type = NoIdIndex;
};
template <class T>
  requires KeepsIdIndex<T>
struct IdIndexOf<T> {
  using type = IdIndex<typename T::value_type>;
};
}  // namespace detail

// What a writer of a list says it did (`Guarded::write_noted`): which items it changed in place.
// Items pushed at the end are seen from the list's size and need no word.
class ListEdits {
 public:
  void changed(size_t position) { changed_.push_back(position); }
  const std::vector<size_t>& changed_positions() const { return changed_; }

 private:
  std::vector<size_t> changed_;
};

// What the writes to a list did since some version, when every one of them said so.
struct ListChanges {
  size_t appended_from = 0;     // the list's size at that version: items from here on are new
  std::vector<size_t> changed;  // positions below `appended_from` changed in place, ascending, once each
};

// The recent noted writes of one list, so that something derived from the list can follow them
// instead of deriving everything again. Any write that did not say what it did wipes it.
class ListJournal {
 public:
  explicit ListJournal(unsigned long long version) : unknown_at_(version) {}

  void forget(unsigned long long version) {
    entries_.clear();
    unknown_at_ = version;
  }
  void note(unsigned long long version, size_t size_before, std::vector<size_t> changed) {
    if (entries_.size() == kKept) {
      unknown_at_ = entries_.front().version;
      entries_.pop_front();
    }
    entries_.push_back(Entry{version, size_before, std::move(changed)});
  }

  // What changed after `version` (a version of this list, as `read_versioned` gave it); none when a
  // write since then did not say, or said it too long ago to be kept. `size_now` is the list's size.
  std::optional<ListChanges> since(unsigned long long version, size_t size_now) const {
    if (version < unknown_at_) return std::nullopt;
    ListChanges out;
    out.appended_from = size_now;
    for (const Entry& e : entries_) {
      if (e.version <= version) continue;
      out.appended_from = std::min(out.appended_from, e.size_before);
      out.changed.insert(out.changed.end(), e.changed.begin(), e.changed.end());
    }
    std::erase_if(out.changed, [&](size_t p) { return p >= out.appended_from; });
    std::sort(out.changed.begin(), out.changed.end());
    out.changed.erase(std::unique(out.changed.begin(), out.changed.end()), out.changed.end());
    return out;
  }

 private:
  // Enough for the writes between two listings under load; past it a reader derives afresh.
  static constexpr size_t kKept = 4096;
  struct Entry {
    unsigned long long version;
    size_t size_before;
    std::vector<size_t> changed;
  };
  std::deque<Entry> entries_;
  unsigned long long unknown_at_;  // the last version whose write did not say what it did
};

template <class T>
class Guarded {
  static constexpr bool kIndexed = detail::KeepsIdIndex<T>;

 public:
  // What `read_at` and `write_noted_at` give when no item has the id.
  static constexpr size_t npos = static_cast<size_t>(-1);

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {
    if constexpr (kIndexed) index_.rebuild(value_);
  }

  // Runs `f(const T&)` under the shared lock and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // Runs `f(T&)` under the exclusive lock and returns its result.
  // Every call gives the value a new version, whether `f` changes it or not: the version is how the
  // code that keeps durable copies tells that nothing changed, so no change may escape it.
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    version_ = detail::next_version();
    journal_.forget(version_);
    if constexpr (kIndexed) {
      // The writer may have moved anything: the index is derived again, on every way out.
      struct Reindex {
        Guarded& self;
        ~Reindex() { self.index_.rebuild(self.value_); }
      } reindex{*this};
      return std::forward<F>(f)(value_);
    } else {
      return std::forward<F>(f)(value_);
    }
  }

  // For a list: runs `f(T&, ListEdits&)` under the exclusive lock, where `f` may only change items
  // in place, naming each in `edits`, and push items at the end (anything else is a `write`). The
  // version moves only when something was named or pushed, so a writer that finds nothing to do
  // sends no one downstream (the persistence pass, the snapshot, cached indexes) to look again. An
  // unnamed change would escape the persistence pass and be lost: a writer names every item it
  // touches, on every way out.
  template <class F>
  auto write_noted(F&& f) {
    std::unique_lock lock(mutex_);
    const size_t size_before = value_.size();
    ListEdits edits;
    struct Settle {
      Guarded& self;
      const size_t size_before;
      ListEdits& edits;
      const int unwinding = std::uncaught_exceptions();
      ~Settle() {
        // A writer that throws may have changed anything before it did: counted as a change.
        const bool threw = std::uncaught_exceptions() > unwinding;
        const size_t size_after = self.value_.size();
        if (!threw && size_after == size_before && edits.changed_positions().empty()) return;
        self.version_ = detail::next_version();
        if (threw || size_after < size_before) {
          self.journal_.forget(self.version_);
          if constexpr (kIndexed) self.index_.rebuild(self.value_);
        } else {
          self.journal_.note(self.version_, size_before, edits.changed_positions());
          if constexpr (kIndexed) self.index_.follow(self.value_, size_before, edits.changed_positions());
        }
      }
    } settle{*this, size_before, edits};
    return std::forward<F>(f)(value_, edits);
  }

  // For a list that keeps an index by id: runs `f(const T&, position)` under the shared lock, where
  // `position` is that of the first item with `id` (npos: none). What it costs does not follow the list.
  template <class F>
    requires kIndexed
  auto read_at(std::string_view id, F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_), index_.find(value_, id));
  }

  // As `write_noted`, with `f(T&, ListEdits&, position)` given the position of the first item with
  // `id` as the write began (npos: none); naming it in `edits` is the writer's, as there.
  template <class F>
    requires kIndexed
  auto write_noted_at(std::string_view id, F&& f) {
    return write_noted(
        [&](T& value, ListEdits& edits) { return std::forward<F>(f)(value, edits, index_.find(value, id)); });
  }

  // Runs `f(const T&, version)` under the shared lock. The version changes with every `write` (and
  // every `write_noted` that changed something), so a
  // reader may keep something derived from the value and reuse it while the version is unchanged.
  // Versions only grow, and no two values share one.
  template <class F>
  auto read_versioned(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_), version_);
  }

  // Runs `f(const T&, version, journal)` under the shared lock, for a reader that keeps something
  // derived from a list and brings it up to date from what the noted writes did (ListJournal).
  template <class F>
  auto read_journaled(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_), version_, std::as_const(journal_));
  }

  // As `read_journaled`, for a list that keeps an index by id: `f(const T&, version, journal, find)`,
  // where `find(id)` is the position of the first item with `id` (npos: none), at the cost of a
  // look-up, for a reader that places a few items by id in what it derives from the list.
  template <class F>
    requires kIndexed
  auto read_indexed(F&& f) const {
    std::shared_lock lock(mutex_);
    const auto find = [this](std::string_view id) { return index_.find(value_, id); };
    return std::forward<F>(f)(std::as_const(value_), version_, std::as_const(journal_), find);
  }

  // Keeps the shared lock for as long as the hold lives, for a caller that must hold several
  // collections at once (always taken in one fixed order). Never keep it across a co_await.
  class ReadHold {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class Guarded;
    ReadHold(std::shared_mutex& m, const T& v) : lock_(m), value_(&v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };
  ReadHold hold_read() const { return ReadHold(mutex_, value_); }

  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // The current version (see read_versioned).
  unsigned long long version() const {
    std::shared_lock lock(mutex_);
    return version_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
  unsigned long long version_ = detail::next_version();
  ListJournal journal_{version_};
  [[no_unique_address]] typename detail::IdIndexOf<T>::type index_{};
};

}  // namespace qv
