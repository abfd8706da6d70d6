/*
 * Asks the server to terminate the sessions the writer left behind, then polls until they are gone
 * or the wait runs out, so that the list keeps just the survivors.
 */
#include "memory/pg_orphans.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace qv::memory::pg {
namespace {

// How long an earlier session of this process that the server still runs is given to end.
constexpr auto kOrphanWait = std::chrono::seconds(2);

}  // namespace

void Orphans::remember(const Backend& b) {
  // A ninth session pushes out the oldest, which `end` and `includes` then no longer know.
  if (sessions_.size() >= 8) sessions_.erase(sessions_.begin());
  sessions_.push_back(b);
}

void Orphans::end() {
  if (sessions_.empty()) return;
  // The start time is matched too, since a pid can be reused and a newer session under it must not
  // be terminated.
  constexpr const char* kEnd =
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1 AND "
      "(extract(epoch FROM backend_start) * 1000000)::bigint = $2";
  constexpr const char* kAlive =
      "SELECT 1 FROM pg_stat_activity WHERE pid = $1 AND (extract(epoch FROM backend_start) * "
      "1000000)::bigint = $2";
  std::vector<Backend> ending;
  for (const auto& b : sessions_) {
    auto ended = session_.ask(kEnd, {std::to_string(b.pid), std::to_string(b.started_micros)});
    if (!ended) return;  // the new connection failed too; the next reconnect tries again
    // No row means the session has already ended and needs no waiting.
    if (PQntuples(ended->get()) > 0) ending.push_back(b);
  }
  const auto until = Clock::now() + kOrphanWait;
  while (!ending.empty() && Clock::now() < until) {
    std::erase_if(ending, [&](const Backend& b) {
      auto alive = session_.ask(kAlive, {std::to_string(b.pid), std::to_string(b.started_micros)});
      // A failed query proves nothing, so the session stays listed.
      return alive && PQntuples(alive->get()) == 0;
    });
    if (!ending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sessions_ = std::move(ending);
}

bool Orphans::includes(int pid) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const Backend& b) { return b.pid == pid; });
}

}  // namespace qv::memory::pg
