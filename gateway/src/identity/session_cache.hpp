#pragma once
// The sessions and API keys resolved lately, so that a signed-in caller's every request does not cost
// a database round trip. Keyed by the token's hash (the token itself is never kept), bounded, and each
// answer good for a short while only, never past the end of its session. Every write that ends a
// session or changes a password clears the whole cache at once; a lookup that read the database
// before such a clear does not put its answer back afterwards (the generation), so a signed-out or
// revoked token is refused on the very next request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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

  // The identity cached for this token hash while it is still good at `now`.
  std::optional<SessionIdentity> find(const std::string& token_hash, Timestamp now);
  // Taken before the database is read; `put` keeps the answer only if no clear came in between.
  std::uint64_t generation() const;
  // Keeps an answer read at `now` until `now + fresh_for` or `good_until`, whichever comes first.
  // When full, answers no longer good go first, then the one that would end soonest.
  void put(const std::string& token_hash, SessionIdentity identity, Timestamp now, Timestamp good_until,
           std::uint64_t generation);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    SessionIdentity identity;
    Timestamp good_until;
  };
  const std::size_t capacity_;
  const std::chrono::seconds fresh_for_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t generation_ = 0;
};

}  // namespace qv::gateway::identity
