#pragma once
// A value behind its own read-write lock, reachable only through the lock. For state that is
// copied or changed in short critical sections; never hold it across a co_await (use AsyncRwLock).

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qv {

namespace detail {
// Versions are drawn from one process-wide sequence, so a version names one state of one value:
// two values (or one value rebuilt) never share a version, and a version kept from one value never
// matches another's by chance.
inline std::atomic<unsigned long long> next_version_source{1};
inline unsigned long long next_version() {
  return next_version_source.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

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
    return std::forward<F>(f)(value_);
  }

  // Runs `f(const T&, version)` under the shared lock. The version changes with every `write`, so a
  // reader may keep something derived from the value and reuse it while the version is unchanged.
  // Versions only grow, and no two values share one.
  template <class F>
  auto read_versioned(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_), version_);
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
};

}  // namespace qv
