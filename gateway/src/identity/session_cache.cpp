/*
 * Holds resolved identities and last-use claims in two maps guarded by one shared mutex: `find`
 * reads under the shared lock and changes nothing but atomics, while `put`, `clear`, `drop` and
 * `claim_stamp` lock exclusively. A reader takes `generation` before it asks the database and
 * hands it to `put`, which refuses the answer if `clear` ran in between. `clear` leaves the claims
 * alone, so emptying the answers does not bring extra last-use writes.
 */
#include "gateway/src/identity/session_cache.hpp"

#include <algorithm>

namespace qv::gateway::identity {

// At least one: with a capacity of zero, `put` would look for the soonest entry of an empty map
// and erase its end.
SessionCache::SessionCache(std::size_t capacity, std::chrono::seconds fresh_for)
    : capacity_(std::max<std::size_t>(capacity, 1)), fresh_for_(fresh_for) {}

std::optional<SessionIdentity> SessionCache::find(const std::string& token_hash, Timestamp now, Due* due) {
  if (due) *due = Due{};
  std::shared_lock lock(mu_);
  auto it = entries_.find(token_hash);
  // A lapsed answer stays until it is read again or room is needed (`put`).
  if (it == entries_.end() || it->second.good_until <= now) return std::nullopt;
  Entry& e = it->second;
  if (!due) return e.identity;
  // An answer read at 0 s and good until 10 s asks for its refresh from 5 s on. The plain load
  // spares later finds the exchange, which alone picks the winner.
  if (now >= e.read_at + (e.good_until - e.read_at) / 2 && !e.refreshing.load(std::memory_order_relaxed) &&
      !e.refreshing.exchange(true)) {
    due->refresh = true;
  }
  Timestamp stamp = e.stamp_due.load();
  while (now >= stamp) {
    // A failed exchange reloads `stamp`; if another caller won, it is now `Timestamp::max()` and
    // the loop ends.
    if (e.stamp_due.compare_exchange_weak(stamp, Timestamp::max())) {
      due->stamp = true;
      break;
    }
  }
  return e.identity;
}

std::uint64_t SessionCache::generation() const {
  std::shared_lock lock(mu_);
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
  // Replaced whole: a refreshed answer is due for its own refresh again.
  entries_.erase(token_hash);
  // Built in place, since the atomics make an entry neither copyable nor movable.
  entries_.try_emplace(token_hash, std::move(identity), now, until, stamp_due);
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
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace qv::gateway::identity
