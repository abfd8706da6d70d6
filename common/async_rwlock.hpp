#pragma once
// A read-write lock for coroutines that must keep a lock across `co_await` (a std::shared_mutex may
// not: the coroutine can resume on another thread). Waiting suspends the coroutine instead of
// blocking its thread.
//
// Fair: waiters are served in arrival order. A waiting writer holds back every reader that arrives
// after it, so writers never starve; readers queued one after another are let in together. A waiter
// is resumed through its own executor, never inside the stack of the coroutine that unlocked.
// Safe to use from an io_context run by several threads.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace qv {

class AsyncRwLock {
 public:
  // Holds the lock until destroyed or `unlock()`ed. Movable; a moved-from guard holds nothing.
  // The lock must outlive its guards.
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access: granted at once when no writer holds the lock and nobody is waiting.
  boost::asio::awaitable<ReadGuard> read();
  // Exclusive access: granted at once when nobody holds the lock and nobody is waiting.
  boost::asio::awaitable<WriteGuard> write();

 private:
  struct State;
  enum class Mode { Read, Write };

  boost::asio::awaitable<void> acquire(Mode mode);
  void release(Mode mode);

  std::unique_ptr<State> state_;
};

class AsyncRwLock::ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }

  bool owns_lock() const { return lock_ != nullptr; }
  // Releases early; later calls and the destructor do nothing.
  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->release(Mode::Read);
  }

 private:
  friend class AsyncRwLock;
  explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
  AsyncRwLock* lock_ = nullptr;
};

class AsyncRwLock::WriteGuard {
 public:
  WriteGuard() = default;
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~WriteGuard() { unlock(); }

  bool owns_lock() const { return lock_ != nullptr; }
  // Releases early; later calls and the destructor do nothing.
  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->release(Mode::Write);
  }

 private:
  friend class AsyncRwLock;
  explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
  AsyncRwLock* lock_ = nullptr;
};

}  // namespace qv
