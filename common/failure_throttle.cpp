#include "common/failure_throttle.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

using namespace std::chrono_literals;

namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

namespace {
constexpr uint32_t kFreeFailures = 5;
constexpr uint64_t kMaxDelaySeconds = 900;
constexpr auto kForgetAfter = 3600s;
constexpr size_t kSweepAbove = 4096;
constexpr size_t kHardCap = 65536;
}  // namespace

struct FailureThrottle::Impl {
  struct Record {
    Clock::time_point last_failure;
    uint32_t failures = 0;
    std::optional<Clock::time_point> locked_until;
  };
  mutable std::mutex mu;
  std::unordered_map<std::string, Record, StringHash, std::equal_to<>> records;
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
};

FailureThrottle::FailureThrottle() : impl_(std::make_unique<Impl>()) {}
FailureThrottle::~FailureThrottle() = default;

std::optional<uint64_t> FailureThrottle::record_failure(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(key);
  if (it == impl_->records.end()) {
    // Keep the table bounded however many names are tried: forget stale records first and, if a flood
    // of fresh names still overfills it, the records whose last failure is oldest.
    // Sweeping rescans the table, so it runs again only once the table has doubled since.
    if (impl_->records.size() >= impl_->next_sweep) {
      impl_->sweep_locked(now);
      impl_->next_sweep = std::max(kSweepAbove, 2 * impl_->records.size());
    }
    if (impl_->records.size() >= kHardCap) impl_->evict_oldest(kHardCap / 16);
    it = impl_->records.emplace(std::string(key), Impl::Record{now, 0, std::nullopt}).first;
  }
  auto& r = it->second;
  if (r.failures > 0 && now - r.last_failure > kForgetAfter) r.failures = 0;
  if (r.failures < UINT32_MAX) ++r.failures;
  r.last_failure = now;
  if (r.failures <= kFreeFailures) {
    r.locked_until.reset();
    return std::nullopt;
  }
  const uint32_t exponent = r.failures - kFreeFailures - 1;
  const uint64_t delay = exponent >= 10 ? kMaxDelaySeconds : std::min<uint64_t>(uint64_t{1} << exponent, kMaxDelaySeconds);
  r.locked_until = now + std::chrono::seconds(delay);
  return std::max<uint64_t>(delay, 1);
}

std::optional<uint64_t> FailureThrottle::retry_after(std::string_view key, Clock::time_point now) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(key);
  if (it == impl_->records.end() || !it->second.locked_until || *it->second.locked_until <= now) return std::nullopt;
  const auto left = *it->second.locked_until - now;
  const auto secs = std::chrono::floor<std::chrono::seconds>(left).count();
  return std::max<uint64_t>(static_cast<uint64_t>(secs), 1);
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

}  // namespace qv
