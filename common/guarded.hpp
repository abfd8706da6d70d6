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
    return std::forward<F>(f)(value_);
  }

  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace qv
