#pragma once
// The accountability sweep, every 300 s: each open commitment whose due time has passed gets one
// overdue notice and, a day later if still open, one escalation; and each workspace gets one daily
// digest per local day, on the first tick at or after 08:00 local time with something outstanding,
// counted over that workspace's own tasks and approvals only. The date of the last digest is stored
// per workspace, so a restart, or a digest scrolled out of the in-memory feed, never sends a second.
//
// Start-up runs `run_one_tick` on a periodic loop; tests call it with the time they choose.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"

namespace qv::gateway {

class ControlState;
struct WorldServices;
class DigestMarksStore;

namespace accountability {

// "3 things slipped, 1 due today, and 2 waiting on you", "Day 5 — 1 thing slipped",
// "Nothing outstanding" …
std::string digest_title(uint64_t slipped, uint64_t due_today, uint64_t waiting, uint32_t streak_days);
// "You wanted this done <local weekday>. That was <humanize_elapsed(hours)> ago."
std::string overdue_detail(Timestamp due, int64_t hours_overdue);
// "under an hour", "an hour", "5 hours", "a day", "3 days", "2 weeks".
std::string humanize_elapsed(int64_t hours);

}  // namespace accountability

struct AccountabilityTickOutcome {
  uint64_t notified = 0;
  uint64_t escalated = 0;
  uint64_t digests = 0;  // workspaces that got their digest on this tick
};

class AccountabilityTicker {
 public:
  // `marks` may be empty: digests are then remembered for the process's life only.
  AccountabilityTicker(std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services,
                       std::shared_ptr<DigestMarksStore> marks,
                       std::shared_ptr<Clock> clock = system_clock());

  // One pass at `now`: muted entities, the overdue sweep, then the digests. Never fails.
  boost::asio::awaitable<AccountabilityTickOutcome> run_one_tick(Timestamp now);
  // `run_one_tick` at the clock's now, logging what it pushed.
  boost::asio::awaitable<void> tick();

  // Ids of entities whose quiet hours hold at `now`'s local time of day.
  std::set<std::string> muted_entities(Timestamp now) const;

 private:
  boost::asio::awaitable<std::pair<uint64_t, uint64_t>> sweep_overdue(Timestamp now,
                                                                      const std::set<std::string>& muted);
  boost::asio::awaitable<uint64_t> push_digests(Timestamp now);

  std::shared_ptr<ControlState> world_;
  std::shared_ptr<const WorldServices> services_;
  std::shared_ptr<DigestMarksStore> marks_;
  std::shared_ptr<Clock> clock_;
  // Workspace -> local date of its last digest, for when the store is absent or failing.
  std::shared_ptr<std::map<std::string, std::string>> sent_in_memory_;
};

}  // namespace qv::gateway
