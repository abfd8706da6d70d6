#pragma once
// A value behind its own read-write lock, reachable only through the lock. For state that is
// copied or changed in short critical sections; never hold it across a co_await (use AsyncRwLock).

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qv {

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
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    ++version_;
    return std::forward<F>(f)(value_);
  }

  // Runs `f(const T&, version)` under the shared lock. The version changes with every `write`, so a
  // reader may keep something derived from the value and reuse it while the version is unchanged.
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

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
  unsigned long long version_ = 0;
};

}  // namespace qv
