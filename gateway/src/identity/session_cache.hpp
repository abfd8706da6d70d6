#pragma once
// The sessions and API keys resolved lately, so that a signed-in caller's every request does not cost
// a database round trip. Keyed by the token's hash (the token itself is never kept), bounded, and each
// answer good for a short while only, never past the end of its session. Every write that ends a
// session or changes a password clears the whole cache at once; a lookup that read the database
// before such a clear does not put its answer back afterwards (the generation), so a signed-out or
// revoked token is refused on the very next request.
//
// A token in steady use never waits for the database: once an answer is past half its life, the
// first request to see it is told to refresh it (once per answer) and is answered from the cache
// meanwhile, within the answer's own bound. Only a token unseen for the whole freshness, or never
// seen, is looked up on the request's path.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/time.hpp"
#include "gateway/src/identity/sessions_api_keys.hpp"

namespace qv::gateway::identity {

class SessionCache {
 public:
  static constexpr std::size_t kCapacity = 4096;
  // A session ended in another process (another gateway on the same database) is let in for at most
  // this long.
  static constexpr std::chrono::seconds kFreshFor{10};

  explicit SessionCache(std::size_t capacity = kCapacity, std::chrono::seconds fresh_for = kFreshFor);

  // What a caller answered from the cache is asked to do beside its request, each told to one caller
  // per answer.
  struct Due {
    bool refresh = false;  // read the answer again: it is past half its life
    bool stamp = false;    // write the credential's last use: the time `put` named has come
  };
  // The identity cached for this token hash while it is still good at `now`; `due`, when given, says
  // what this caller is to do beside its request.
  std::optional<SessionIdentity> find(const std::string& token_hash, Timestamp now, Due* due = nullptr);
  // Taken before the database is read; `put` keeps the answer only if no clear came in between.
  std::uint64_t generation() const;
  // Keeps an answer read at `now` until `now + fresh_for` or `good_until`, whichever comes first; a
  // caller finding it at or after `stamp_due` is told to write the last use. When full, answers no
  // longer good go first, then the one that would end soonest.
  void put(const std::string& token_hash, SessionIdentity identity, Timestamp now, Timestamp good_until,
           std::uint64_t generation, Timestamp stamp_due = Timestamp::max());
  void clear();
  // Forgets the answer of one token hash (found ended).
  void drop(const std::string& token_hash);
  std::size_t size() const;

  // Whether the caller is the one to write the last use of this credential at `now`: true once per
  // `every` for each token hash, so that requests arriving together after a pause write it once.
  bool claim_stamp(const std::string& token_hash, Timestamp now, std::chrono::seconds every);

 private:
  // Every signed-in request finds its entry under the shared lock; the two things a find may change
  // (who refreshes it, who writes the last use) are claimed with atomics, so finds never wait for one
  // another.
  struct Entry {
    Entry(SessionIdentity id, Timestamp read, Timestamp until, Timestamp stamp)
        : identity(std::move(id)), read_at(read), good_until(until), stamp_due(stamp) {}
    SessionIdentity identity;
    Timestamp read_at;
    Timestamp good_until;
    std::atomic<Timestamp> stamp_due;
    std::atomic<bool> refreshing{false};
  };
  const std::size_t capacity_;
  const std::chrono::seconds fresh_for_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Timestamp> stamps_;  // token hash -> when its last use was claimed
  std::uint64_t generation_ = 0;
};

}  // namespace qv::gateway::identity
