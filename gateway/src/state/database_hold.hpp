#pragma once
// Whether this gateway holds its database at this moment, as start-up's watch of the hold last found
// it (gateway/src/startup/database_hold_watch.hpp). A gateway that lost its database to another
// answers nothing from its memory, which may no longer match the database: every request of the
// API and /health read this first, and are refused while it says so.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace qv::gateway {

class DatabaseHold {
 public:
  // Whether requests may be served now (quick: read by every request).
  bool held() const { return !lost_.load(std::memory_order_acquire); }
  // While not held: the refusal's words, naming the process that holds the database.
  std::string refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
  }
  // From now on every request is refused with `words`.
  void lose(std::string words) {
    {
      std::lock_guard lock(mutex_);
      refusal_ = std::move(words);
    }
    lost_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> lost_{false};
  mutable std::mutex mutex_;
  std::string refusal_;
};

}  // namespace qv::gateway
