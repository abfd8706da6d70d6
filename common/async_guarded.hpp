#pragma once
// A value behind a fair asynchronous read-write lock, for state whose lock must be kept across
// co_await (a store write, a file write) while other coroutines wait without blocking a thread.

#include <atomic>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async_rwlock.hpp"
#include "common/guarded.hpp"

namespace qv {

template <class T>
class AsyncGuarded {
 public:
  // Access to the value for as long as the guard lives.
  template <class V, class G>
  class Locked {
   public:
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncGuarded;
    Locked(G guard, V* value) : guard_(std::move(guard)), value_(value) {}
    G guard_;
    V* value_;
  };
  using ReadLocked = Locked<const T, AsyncRwLock::ReadGuard>;
  using WriteLocked = Locked<T, AsyncRwLock::WriteGuard>;

  AsyncGuarded() = default;
  explicit AsyncGuarded(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<ReadLocked> read() const {
    auto guard = co_await lock_.read();
    co_return ReadLocked(std::move(guard), &value_);
  }
  // Each write lock gives the value a new version (as Guarded::write does).
  boost::asio::awaitable<WriteLocked> write() {
    auto guard = co_await lock_.write();
    version_.store(detail::next_version(), std::memory_order_release);
    co_return WriteLocked(std::move(guard), &value_);
  }

  // The version as of the last write lock taken; read under a read lock, it is the version of the
  // value that lock shows.
  unsigned long long version() const { return version_.load(std::memory_order_acquire); }

  // The value without the lock: only while nothing else can reach it (construction, tests). It
  // counts as a write.
  T& unlocked() {
    version_.store(detail::next_version(), std::memory_order_release);
    return value_;
  }

 private:
  mutable AsyncRwLock lock_;
  T value_{};
  std::atomic<unsigned long long> version_{detail::next_version()};
};

}  // namespace qv
