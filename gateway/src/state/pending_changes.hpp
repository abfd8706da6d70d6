#pragma once
// The changes of one list of the world whose rows are not yet committed, by record id, so that other
// readers are shown each record as its table holds it while a new version commits, without waiting
// for the database: a reader takes the live record and, for a record with changes here, takes each
// of them back (newest first) in what it shows (world/write_through.hpp, `committed_task` and its
// like). A change is held from the moment it is made, under the list's write lock, until its
// write-through answered: kept (the hold is simply released) or refused (taken back and released
// under the list's write lock in one step, so no reader sees the refused value between the two).
//
// Lock order: the list's lock, then this one. A reader consults it under the list's read lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::gateway {

template <class T>
class PendingChanges {
 public:
  // One change not yet committed: the record before it and after it (no `before`: the change made
  // the record, which others are not shown yet).
  struct Change {
    uint64_t number = 0;
    std::optional<T> before;
    T after;
  };

  PendingChanges() = default;
  PendingChanges(const PendingChanges&) = delete;
  PendingChanges& operator=(const PendingChanges&) = delete;

  // Under the list's write lock, as the change is made; answers the number to release it by.
  uint64_t hold(std::optional<T> before, T after) {
    std::lock_guard lock(mutex_);
    const uint64_t number = ++last_;
    std::string id = after.id;
    by_id_[std::move(id)].push_back(Change{number, std::move(before), std::move(after)});
    count_.fetch_add(1, std::memory_order_release);
    return number;
  }

  // The change `number` of record `id` is decided. Releasing one twice does nothing.
  void release(std::string_view id, uint64_t number) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    auto& changes = it->second;
    for (auto c = changes.begin(); c != changes.end(); ++c) {
      if (c->number != number) continue;
      changes.erase(c);
      count_.fetch_sub(1, std::memory_order_release);
      break;
    }
    if (changes.empty()) by_id_.erase(it);
  }

  // Whether no change is held at all: a reader then shows the live records as they are.
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  // The ids of the records with a change held, for a reader that judges those records as
  // committed: what it costs follows the changes held, not the list.
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> held;
    held.reserve(by_id_.size());
    for (const auto& [id, changes] : by_id_) held.push_back(id);
    return held;
  }

  // Runs `f(const std::vector<Change>*)` with the changes of `id` not yet committed, oldest first
  // (nullptr: none). A map look-up: what it costs does not follow the list.
  template <class F>
  auto with(std::string_view id, F&& f) const {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    return std::forward<F>(f)(it == by_id_.end() ? nullptr : &it->second);
  }

 private:
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Change>, IdHash, std::equal_to<>> by_id_;
  uint64_t last_ = 0;
  std::atomic<size_t> count_{0};
};

// A held change, released when this goes (whatever way the handler that made it leaves), unless it
// was released before: by its take-back, under the list's write lock.
template <class T>
class PendingHold {
 public:
  PendingHold() = default;
  PendingHold(PendingChanges<T>& set, std::string id, uint64_t number)
      : set_(&set), id_(std::move(id)), number_(number) {}
  PendingHold(PendingHold&& other) noexcept
      : set_(std::exchange(other.set_, nullptr)), id_(std::move(other.id_)), number_(other.number_) {}
  PendingHold& operator=(PendingHold&& other) noexcept {
    if (this != &other) {
      release();
      set_ = std::exchange(other.set_, nullptr);
      id_ = std::move(other.id_);
      number_ = other.number_;
    }
    return *this;
  }
  PendingHold(const PendingHold&) = delete;
  PendingHold& operator=(const PendingHold&) = delete;
  ~PendingHold() { release(); }

  // Takes a change made just now (under the list's write lock) into `set`.
  static PendingHold take(PendingChanges<T>& set, std::optional<T> before, const T& after) {
    const uint64_t number = set.hold(std::move(before), after);
    return PendingHold(set, after.id, number);
  }

  void release() {
    if (PendingChanges<T>* set = std::exchange(set_, nullptr)) set->release(id_, number_);
  }
  bool held() const { return set_ != nullptr; }

 private:
  PendingChanges<T>* set_ = nullptr;
  std::string id_;
  uint64_t number_ = 0;
};

// The rows of one table of the journal (state/row_journal.hpp) not yet committed: those queued and
// those of the commit in flight, by id, each with the image its table holds now (the `before` of its
// oldest uncommitted change; no data: the row is not there yet, its making is not committed). The
// journal keeps it as rows queue, as a commit takes them and as it answers; a reader of the table's
// list shows each record as its image says, so a change or a making another request may yet see
// refused is not shown before its commit. A look-up per record, nothing when no row is pending.
//
// Lock order: the list's lock, then the journal's, then this one.
class PendingRows {
 public:
  struct Image {
    std::optional<std::string> data;
    int64_t seq = 0;
  };

  PendingRows() = default;
  PendingRows(const PendingRows&) = delete;
  PendingRows& operator=(const PendingRows&) = delete;

  // A row of `id` is queued whose table holds `data`: kept unless an older change of it is pending.
  void note(std::string_view id, const std::optional<std::string>& data, int64_t seq) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = by_id_.try_emplace(std::string(id));
    if (!fresh) return;
    it->second = Image{data, seq};
    count_.fetch_add(1, std::memory_order_release);
  }
  // The row's older changes are committed; what is pending of it now leaves the table holding `data`.
  void replace(std::string_view id, const std::optional<std::string>& data, int64_t seq) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = by_id_.try_emplace(std::string(id));
    it->second = Image{data, seq};
    if (fresh) count_.fetch_add(1, std::memory_order_release);
  }
  // Nothing of the row is pending any more (committed, or taken back).
  void drop(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    by_id_.erase(it);
    count_.fetch_sub(1, std::memory_order_release);
  }

  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  // Runs `f(const Image*)` with the image of `id` (nullptr: nothing of it is pending).
  template <class F>
  auto with(std::string_view id, F&& f) const {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    return std::forward<F>(f)(it == by_id_.end() ? nullptr : &it->second);
  }
  // Calls `f(id, const Image&)` for every pending row (what it costs follows the rows pending).
  template <class F>
  void each(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, image] : by_id_) f(std::string_view(id), image);
  }

 private:
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Image, IdHash, std::equal_to<>> by_id_;
  std::atomic<size_t> count_{0};
};

}  // namespace qv::gateway
