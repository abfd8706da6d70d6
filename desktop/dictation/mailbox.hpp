#pragma once
// Values handed from any thread to one coroutine on the program's main executor: the transcriber's
// results reach the result reader this way. Unbounded; a post never waits. Made with make_shared.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::dictation {

template <class T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
 public:
  explicit Mailbox(boost::asio::any_io_executor executor) : executor_(executor), wake_(executor) {}

  // From any thread.
  void post(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(value));
    }
    notify();
  }
  // From any thread: nothing more comes; what is queued is still received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notify();
  }

  // On the executor: the next value; none once the box is closed and empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          co_return value;
        }
        if (closed_) co_return std::nullopt;
      }
      // The timer is only a place to sleep: a post cancels it, which wakes this wait. Both run on
      // the one executor thread, and the queue is checked before every sleep, so no wake is lost.
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ignored;
      co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }

 private:
  void notify() {
    // The wake-up holds the box: a producer thread may post the last value as its owner lets go.
    boost::asio::post(executor_, [self = this->shared_from_this()] { self->wake_.cancel(); });
  }

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;
  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qv::dictation
