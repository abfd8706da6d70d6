#pragma once
// Back-off on failed attempts per key (an account's sign-in, a principal's vault unlock): 5 free
// failures, then 1 s doubling to at most 900 s; a failure more than an hour after the previous one
// counts as the first, and a block ending does not reset the count. Records idle for an hour are
// swept whenever more than 4096 are held, and at most 65536 are kept, so the table stays bounded.
// Times are monotonic: a change of the wall clock neither lifts nor extends a block.
//
// Guarded work goes through `begin`, never through the policy's steps below one by one: asking
// whether a key may try and reporting the outcome later lets every request that arrives in between
// through on the same answer, so a burst of guesses sent at once would all be tried. `begin` gives a
// key one attempt in flight at a time; the others wait their turn in arrival order (a few at most),
// and each is counted as a failure before its work starts. A burst thus fares exactly as the same
// guesses sent one after another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace qv {

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // Attempts that may wait behind the one in flight for the same key; one more is refused as busy.
  static constexpr size_t kMaxWaiting = 8;

  class Attempt;
  struct Refused {
    enum class Reason {
      Blocked,  // the key's failures started a block that has not ended
      Busy,     // the key already has an attempt in flight and the most waiting behind it
    };
    Reason reason = Reason::Blocked;
    uint64_t retry_after = 1;  // whole seconds, at least 1
  };

  FailureThrottle();
  ~FailureThrottle();
  FailureThrottle(const FailureThrottle&) = delete;
  FailureThrottle& operator=(const FailureThrottle&) = delete;

  // Waits for the key's turn, then refuses while the key is blocked or counts a failure and answers
  // the attempt, which holds the turn until it reports its outcome or is dropped. The throttle must
  // outlive its attempts.
  boost::asio::awaitable<tl::expected<Attempt, Refused>> begin(std::string key);

  // The policy's steps. Counts a failure (also one made while blocked); the block's length in whole
  // seconds (at least 1) when this failure starts one.
  std::optional<uint64_t> record_failure(std::string_view key, Clock::time_point now = Clock::now());
  // Whole seconds left in the key's block, rounded down but at least 1; none when it may try now.
  std::optional<uint64_t> retry_after(std::string_view key, Clock::time_point now = Clock::now()) const;
  // Forgets the key: its count and any block.
  void record_success(std::string_view key);
  // Drops records whose last failure lies more than an hour back.
  void sweep(Clock::time_point now = Clock::now());
  size_t size() const;
  // Keys with an attempt in flight.
  size_t in_flight() const;

 private:
  struct Impl;
  struct Record {
    Clock::time_point last_failure;
    uint32_t failures = 0;
    std::optional<Clock::time_point> locked_until;
  };
  std::unique_ptr<Impl> impl_;
};

// One guarded attempt. It is already counted as a failure; the caller reports what the work found.
// Dropping it without a report keeps the failure: an attempt whose outcome never came (an error
// thrown, a request abandoned) was still a guess. Every report and the drop pass the turn on.
class FailureThrottle::Attempt {
 public:
  Attempt(Attempt&& other) noexcept;
  Attempt& operator=(Attempt&& other) noexcept;
  ~Attempt();

  // The secret was right: the key's record is forgotten.
  void succeeded();
  // The secret was wrong: the failure stands, and a block it started runs from `now`. The block's
  // length in whole seconds when the key is now blocked.
  std::optional<uint64_t> failed(Clock::time_point now = Clock::now());
  // Refused before any secret was checked (a malformed request): the count is taken back.
  void not_a_guess();

 private:
  friend class FailureThrottle;
  Attempt(Impl* impl, std::string key, std::optional<Record> before);
  void pass_turn();

  Impl* impl_ = nullptr;
  std::string key_;
  std::optional<Record> before_;  // the key's record before this attempt was counted
};

}  // namespace qv
