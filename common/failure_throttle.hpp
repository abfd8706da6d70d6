#pragma once
// Back-off on failed attempts per key (an account's sign-in, a principal's vault unlock): 5 free
// failures, then 1 s doubling to at most 900 s; a failure more than an hour after the previous one
// counts as the first, and a block ending does not reset the count. Callers ask `retry_after` before
// an attempt and report its outcome afterwards; the throttle itself decides nothing. Records idle for
// an hour are swept whenever more than 4096 are held, and at most 65536 are kept, so the table stays
// bounded. Times are monotonic: a change of the wall clock neither lifts nor extends a block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qv {

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  FailureThrottle();
  ~FailureThrottle();
  FailureThrottle(const FailureThrottle&) = delete;
  FailureThrottle& operator=(const FailureThrottle&) = delete;

  // Counts a failure (also one made while blocked); the block's length in whole seconds (at least 1)
  // when this failure starts one.
  std::optional<uint64_t> record_failure(std::string_view key, Clock::time_point now = Clock::now());
  // Whole seconds left in the key's block, rounded down but at least 1; none when it may try now.
  std::optional<uint64_t> retry_after(std::string_view key, Clock::time_point now = Clock::now()) const;
  // Forgets the key: its count and any block.
  void record_success(std::string_view key);
  // Drops records whose last failure lies more than an hour back.
  void sweep(Clock::time_point now = Clock::now());
  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
