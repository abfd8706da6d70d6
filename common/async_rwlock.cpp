#include "common/async_rwlock.hpp"

#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

namespace asio = boost::asio;

struct AsyncRwLock::State {
  struct Waiter {
    Mode mode;
    // The waiter's own executor, marked as having outstanding work so that `run()` does not return
    // while a coroutine waits here.
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> resume;

    void post() && {
      asio::post(executor, [resume = std::move(resume)]() mutable { std::move(resume)(); });
    }
  };

  std::mutex mutex;
  size_t readers = 0;  // readers holding the lock
  bool writer = false;
  std::deque<Waiter> waiters;

  // Grants without queueing when that cannot overtake anyone. Caller holds `mutex`.
  bool try_grant(Mode mode) {
    if (writer || !waiters.empty()) return false;
    if (mode == Mode::Read) {
      ++readers;
      return true;
    }
    if (readers != 0) return false;
    writer = true;
    return true;
  }

  // Moves the waiters that may run now out of the queue, in order: the first writer alone, or the
  // run of readers before the next writer. Caller holds `mutex`.
  std::deque<Waiter> admit() {
    std::deque<Waiter> admitted;
    while (!waiters.empty() && !writer) {
      Waiter& next = waiters.front();
      if (next.mode == Mode::Write) {
        if (readers != 0 || !admitted.empty()) break;
        writer = true;
      } else {
        ++readers;
      }
      admitted.push_back(std::move(next));
      waiters.pop_front();
    }
    return admitted;
  }
};

AsyncRwLock::AsyncRwLock() : state_(std::make_unique<State>()) {}

AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await acquire(Mode::Read);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await acquire(Mode::Write);
  co_return WriteGuard(this);
}

asio::awaitable<void> AsyncRwLock::acquire(Mode mode) {
  bool granted;
  {
    std::lock_guard lock(state_->mutex);
    granted = state_->try_grant(mode);
  }
  if (granted) co_return;

  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, mode](auto handler) {
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        State::Waiter waiter{mode, std::move(executor), std::move(handler)};
        std::unique_lock lock(state_->mutex);
        // The lock may have been released between the first attempt and this suspension.
        if (state_->try_grant(mode)) {
          lock.unlock();
          std::move(waiter).post();
          return;
        }
        state_->waiters.push_back(std::move(waiter));
      },
      asio::use_awaitable);
}

void AsyncRwLock::release(Mode mode) {
  std::deque<State::Waiter> admitted;
  {
    std::lock_guard lock(state_->mutex);
    if (mode == Mode::Read) {
      --state_->readers;
    } else {
      state_->writer = false;
    }
    admitted = state_->admit();
  }
  // Ownership already passed to these waiters; posting resumes each on its own executor, after the
  // unlocking coroutine has moved on.
  for (auto& waiter : admitted) std::move(waiter).post();
}

}  // namespace qv
