#include "common/failure_throttle.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
using namespace std::chrono_literals;

namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr uint32_t kFreeFailures = 5;
constexpr uint64_t kMaxDelaySeconds = 900;
constexpr auto kForgetAfter = 3600s;
constexpr size_t kSweepAbove = 4096;
constexpr size_t kHardCap = 65536;

// The block that the `failures`-th failure starts; none within the free failures.
std::optional<uint64_t> block_for(uint32_t failures) {
  if (failures <= kFreeFailures) return std::nullopt;
  const uint32_t exponent = failures - kFreeFailures - 1;
  const uint64_t delay =
      exponent >= 10 ? kMaxDelaySeconds : std::min<uint64_t>(uint64_t{1} << exponent, kMaxDelaySeconds);
  return std::max<uint64_t>(delay, 1);
}

}  // namespace

struct FailureThrottle::Impl {
  // A coroutine waiting for its key's turn, resumed through its own executor (marked as having
  // outstanding work, so that `run()` does not return while it waits) with true once the turn is its
  // own, or false when the key has too many waiting already.
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(bool)> resume;

    void post(bool granted) && {
      asio::post(executor, [resume = std::move(resume), granted]() mutable { std::move(resume)(granted); });
    }
  };
  // The key's attempt in flight (there is an entry only while there is one) and those waiting.
  struct Turn {
    std::deque<Waiter> waiting;
  };

  mutable std::mutex mu;
  std::unordered_map<std::string, Record, StringHash, std::equal_to<>> records;
  std::unordered_map<std::string, Turn, StringHash, std::equal_to<>> turns;
  size_t next_sweep = kSweepAbove;

  void evict_oldest(size_t count) {
    using It = decltype(records)::iterator;
    std::vector<It> all;
    all.reserve(records.size());
    for (auto it = records.begin(); it != records.end(); ++it) all.push_back(it);
    count = std::min(count, all.size());
    auto older = [](It a, It b) { return a->second.last_failure < b->second.last_failure; };
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(), older);
    for (size_t i = 0; i < count; ++i) records.erase(all[i]);
  }

  void sweep_locked(Clock::time_point now) {
    std::erase_if(records, [&](const auto& kv) { return now - kv.second.last_failure > kForgetAfter; });
  }

  std::optional<uint64_t> record_failure_locked(std::string_view key, Clock::time_point now) {
    auto it = records.find(key);
    if (it == records.end()) {
      // Keep the table bounded however many names are tried: forget stale records first and, if a
      // flood of fresh names still overfills it, the records whose last failure is oldest.
      // Sweeping rescans the table, so it runs again only once the table has doubled since.
      if (records.size() >= next_sweep) {
        sweep_locked(now);
        next_sweep = std::max(kSweepAbove, 2 * records.size());
      }
      if (records.size() >= kHardCap) evict_oldest(kHardCap / 16);
      it = records.emplace(std::string(key), Record{now, 0, std::nullopt}).first;
    }
    auto& r = it->second;
    if (r.failures > 0 && now - r.last_failure > kForgetAfter) r.failures = 0;
    if (r.failures < UINT32_MAX) ++r.failures;
    r.last_failure = now;
    const auto delay = block_for(r.failures);
    if (delay) {
      r.locked_until = now + std::chrono::seconds(*delay);
    } else {
      r.locked_until.reset();
    }
    return delay;
  }

  std::optional<uint64_t> retry_after_locked(std::string_view key, Clock::time_point now) const {
    auto it = records.find(key);
    if (it == records.end()) return std::nullopt;
    const auto& until = it->second.locked_until;
    if (!until || *until <= now) return std::nullopt;
    const auto left = *until - now;
    const auto secs = std::chrono::floor<std::chrono::seconds>(left).count();
    return std::max<uint64_t>(static_cast<uint64_t>(secs), 1);
  }

  // Hands the key's turn to the first waiter, or ends it when nobody waits; the waiter is to be
  // resumed by the caller once it has let go of `mu`.
  std::optional<Waiter> pass_turn_locked(std::string_view key) {
    auto it = turns.find(key);
    if (it == turns.end()) return std::nullopt;
    if (it->second.waiting.empty()) {
      turns.erase(it);
      return std::nullopt;
    }
    Waiter next = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
    return next;
  }
};

FailureThrottle::FailureThrottle() : impl_(std::make_unique<Impl>()) {}
FailureThrottle::~FailureThrottle() = default;

asio::awaitable<tl::expected<FailureThrottle::Attempt, FailureThrottle::Refused>> FailureThrottle::begin(
    std::string key) {
  Impl& impl = *impl_;
  const bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&impl, &key](auto handler) {
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        Impl::Waiter waiter{std::move(executor), std::move(handler)};
        std::unique_lock lock(impl.mu);
        auto [it, first] = impl.turns.try_emplace(key);
        if (!first && it->second.waiting.size() >= kMaxWaiting) {
          lock.unlock();
          std::move(waiter).post(false);
          return;
        }
        if (first) {
          lock.unlock();
          std::move(waiter).post(true);
          return;
        }
        it->second.waiting.push_back(std::move(waiter));
      },
      asio::use_awaitable);
  if (!granted) co_return tl::unexpected(Refused{Refused::Reason::Busy, 1});

  std::optional<Impl::Waiter> next;
  std::optional<uint64_t> blocked;
  std::optional<Record> before;
  {
    std::lock_guard lock(impl.mu);
    const auto now = Clock::now();
    blocked = impl.retry_after_locked(key, now);
    if (blocked) {
      next = impl.pass_turn_locked(key);
    } else {
      if (auto it = impl.records.find(key); it != impl.records.end()) before = it->second;
      impl.record_failure_locked(key, now);
    }
  }
  if (blocked) {
    if (next) std::move(*next).post(true);
    co_return tl::unexpected(Refused{Refused::Reason::Blocked, *blocked});
  }
  co_return Attempt(impl_.get(), std::move(key), before);
}

std::optional<uint64_t> FailureThrottle::record_failure(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(impl_->mu);
  return impl_->record_failure_locked(key, now);
}

std::optional<uint64_t> FailureThrottle::retry_after(std::string_view key, Clock::time_point now) const {
  std::lock_guard lock(impl_->mu);
  return impl_->retry_after_locked(key, now);
}

void FailureThrottle::record_success(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->records.find(key); it != impl_->records.end()) impl_->records.erase(it);
}

void FailureThrottle::sweep(Clock::time_point now) {
  std::lock_guard lock(impl_->mu);
  impl_->sweep_locked(now);
}

size_t FailureThrottle::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.size();
}

size_t FailureThrottle::in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->turns.size();
}

// ---- Attempt ----

FailureThrottle::Attempt::Attempt(Impl* impl, std::string key, std::optional<Record> before)
    : impl_(impl), key_(std::move(key)), before_(before) {}

FailureThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : impl_(std::exchange(other.impl_, nullptr)), key_(std::move(other.key_)), before_(other.before_) {}

FailureThrottle::Attempt& FailureThrottle::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    pass_turn();
    impl_ = std::exchange(other.impl_, nullptr);
    key_ = std::move(other.key_);
    before_ = other.before_;
  }
  return *this;
}

FailureThrottle::Attempt::~Attempt() {
  pass_turn();
}

void FailureThrottle::Attempt::pass_turn() {
  if (!impl_) return;
  std::optional<Impl::Waiter> next;
  {
    std::lock_guard lock(impl_->mu);
    next = impl_->pass_turn_locked(key_);
  }
  impl_ = nullptr;
  if (next) std::move(*next).post(true);
}

void FailureThrottle::Attempt::succeeded() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->records.erase(key_);
  }
  pass_turn();
}

std::optional<uint64_t> FailureThrottle::Attempt::failed(Clock::time_point now) {
  if (!impl_) return std::nullopt;
  std::optional<uint64_t> delay;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->records.find(key_);
    if (it == impl_->records.end()) {
      // Swept or evicted while the work ran: the failure is counted again.
      delay = impl_->record_failure_locked(key_, now);
    } else {
      // Counted when the attempt began; its block, as if counted now, runs from the outcome.
      Record& r = it->second;
      r.last_failure = now;
      delay = block_for(r.failures);
      if (delay) r.locked_until = now + std::chrono::seconds(*delay);
    }
  }
  pass_turn();
  return delay;
}

void FailureThrottle::Attempt::not_a_guess() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (before_) {
      impl_->records.insert_or_assign(key_, *before_);
    } else {
      impl_->records.erase(key_);
    }
  }
  pass_turn();
}

}  // namespace qv
