#include "gateway/src/identity/session_cache.hpp"

#include <algorithm>

namespace qv::gateway::identity {

SessionCache::SessionCache(std::size_t capacity, std::chrono::seconds fresh_for)
    : capacity_(std::max<std::size_t>(capacity, 1)), fresh_for_(fresh_for) {}

std::optional<SessionIdentity> SessionCache::find(const std::string& token_hash, Timestamp now, Due* due) {
  if (due) *due = Due{};
  std::lock_guard lock(mu_);
  auto it = entries_.find(token_hash);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.good_until <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  if (!due) return e.identity;
  if (!e.refreshing && now >= e.read_at + (e.good_until - e.read_at) / 2) {
    e.refreshing = true;
    due->refresh = true;
  }
  if (now >= e.stamp_due) {
    e.stamp_due = Timestamp::max();
    due->stamp = true;
  }
  return e.identity;
}

std::uint64_t SessionCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void SessionCache::put(const std::string& token_hash, SessionIdentity identity, Timestamp now,
                       Timestamp good_until, std::uint64_t generation, Timestamp stamp_due) {
  const Timestamp until = std::min<Timestamp>(good_until, now + fresh_for_);
  if (until <= now) return;
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  if (entries_.size() >= capacity_ && !entries_.contains(token_hash)) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.good_until <= now; });
    if (entries_.size() >= capacity_) {
      auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.good_until < b.second.good_until;
      });
      entries_.erase(soonest);
    }
  }
  entries_.insert_or_assign(token_hash, Entry{std::move(identity), now, until, stamp_due});
}

void SessionCache::clear() {
  std::lock_guard lock(mu_);
  ++generation_;
  entries_.clear();
}

void SessionCache::drop(const std::string& token_hash) {
  std::lock_guard lock(mu_);
  entries_.erase(token_hash);
}

bool SessionCache::claim_stamp(const std::string& token_hash, Timestamp now, std::chrono::seconds every) {
  std::lock_guard lock(mu_);
  if (auto it = stamps_.find(token_hash); it != stamps_.end() && now < it->second + every) return false;
  if (stamps_.size() >= capacity_ && !stamps_.contains(token_hash)) {
    std::erase_if(stamps_, [&](const auto& s) { return now >= s.second + every; });
    // Every claim still recent: forgetting them costs at most one extra write each.
    if (stamps_.size() >= capacity_) stamps_.clear();
  }
  stamps_.insert_or_assign(token_hash, now);
  return true;
}

std::size_t SessionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qv::gateway::identity
