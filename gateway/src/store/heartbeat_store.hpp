#pragma once
// Durable heartbeats: table `heartbeats`, one row per beat. The beat's definition (its JSON without
// the id) is the row's document. What firing changes (the lease, the next and last fire times) lives
// only in columns, and `enabled` and `updated_at` have columns that win over the document, so the
// ticker and the endpoints each write only their own columns: a pause made while a beat is being
// claimed or fired holds, and a fire never undoes an edit.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/state/heartbeat.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

// One claim of a ticker pass: the beat as listed, the claim's token and the lease's end; for
// `fire_all` also the fire it becomes (the schedule moved on to `next_fire_at`, or, without one,
// the beat disabled).
struct HeartbeatClaim {
  Heartbeat listed;
  std::string lease_token;
  Timestamp lease_until{};
  Timestamp fired_at{};
  std::optional<Timestamp> next_fire_at;
};

// What a won claim becomes: the schedule moved on to `next_fire_at`, or, without one, the beat
// disabled.
struct HeartbeatFire {
  std::string id;
  std::string lease_token;
  Timestamp fired_at{};
  std::optional<Timestamp> next_fire_at;
};

// What the default beats' provisioning reads of a stored beat: its key and its target, from the
// columns alone.
struct HeartbeatTarget {
  std::string id;
  std::string target_kind;
  std::optional<std::string> target_id;
  bool operator==(const HeartbeatTarget&) const = default;
};

// What a listing of upcoming beats reads of a beat (the day's review): its key, name, workspace,
// target, whether it is enabled and its next fire time as stored.
struct HeartbeatBrief {
  std::string id;
  std::string name;
  std::optional<std::string> workspace_id;
  std::optional<std::string> target_id;
  bool enabled = false;
  std::optional<std::string> next_fire_at;
  bool operator==(const HeartbeatBrief&) const = default;
};

using BriefFilter = std::function<bool(const HeartbeatBrief&)>;

// The heartbeat persistence interface, shared by the ticker, the defaults and the endpoints.
class HeartbeatStore {
 public:
  virtual ~HeartbeatStore() = default;
  // Creates the beat's row or replaces all of it (a beat without a lease clears the stored lease).
  // Error: "upsert heartbeat <id>: …".
  virtual boost::asio::awaitable<Status> upsert(Heartbeat beat) = 0;
  // The stored beat; none when missing or unreadable. Error: "select heartbeat <id>: …".
  virtual boost::asio::awaitable<Result<std::optional<Heartbeat>>> get(std::string id) = 0;
  // Every readable beat, enabled or not. Error: "select heartbeats: …".
  virtual boost::asio::awaitable<Result<std::vector<Heartbeat>>> list_all() = 0;
  // What `list_all` answers, shared rather than copied: the same list, unchanged, for as long as the
  // store keeps it, so a listing may keep what it derived from it for as long as it gets the same
  // one back. This one wraps `list_all` (a new list each time). Error: as `list_all`.
  virtual boost::asio::awaitable<Result<std::shared_ptr<const std::vector<Heartbeat>>>> list_all_shared();
  // The first `limit` beats for which `keep` holds, in the order `list_all` lists them, as briefs.
  // This one reads `list_all`. Error: as `list_all`.
  virtual boost::asio::awaitable<Result<std::vector<HeartbeatBrief>>> list_briefs(BriefFilter keep,
                                                                                  size_t limit);
  // The beats aimed at any of `target_ids` as targets of kind `target_kind`, whatever their
  // workspace, in no set order. Error: "select heartbeats by target: …".
  virtual boost::asio::awaitable<Result<std::vector<HeartbeatTarget>>> targets_aimed_at(
      std::string target_kind, std::vector<std::string> target_ids) = 0;
  // The stored beats among `ids`, in no set order; an id with no row is left out.
  // Error: "select heartbeats by id: …".
  virtual boost::asio::awaitable<Result<std::vector<HeartbeatTarget>>> targets_of(
      std::vector<std::string> ids) = 0;
  // Enabled beats with no lease in force and a next fire time absent, unreadable or not after `now`.
  // Error: "query enabled heartbeats: …".
  virtual boost::asio::awaitable<Result<std::vector<Heartbeat>>> list_due(Timestamp now) = 0;
  // Sets the lease only when the beat is still enabled, no lease is in force and its next fire time
  // is still the one `listed` carries; true when this call won the claim.
  // Error: "claim heartbeat <id>: …".
  virtual boost::asio::awaitable<Result<bool>> try_claim(Heartbeat listed, std::string lease_token,
                                                         Timestamp lease_until) = 0;
  // Deletes the beat's row; a missing row is no error. Error: "delete heartbeat <id>: …".
  virtual boost::asio::awaitable<Status> remove(std::string id) = 0;
  // After a won claim: moves the schedule on and drops the lease, touching nothing else; false when
  // the lease is no longer the caller's. Error: "record heartbeat fire <id>: …".
  virtual boost::asio::awaitable<Result<bool>> record_fire(std::string id, std::string lease_token,
                                                           Timestamp fired_at, Timestamp next_fire_at) = 0;
  // After a won claim of a beat with no valid schedule: disables it and drops its next fire time and
  // lease; false when the lease is no longer the caller's. Error: "disable heartbeat <id>: …".
  virtual boost::asio::awaitable<Result<bool>> disable_claimed(std::string id, std::string lease_token) = 0;
  // An edit of the beat's definition (name, enabled, schedule, condition): writes the document,
  // `enabled`, `updated_at` and, when `schedule_changed`, `next_fire_at`; never the lease or the last
  // fire. Applies only while the stored `updated_at` is still `seen_updated_at` (another edit in
  // between makes it false), and a schedule change only while no lease is in force at `now` (the
  // fire under way would move the schedule on from the old one). Error: "update heartbeat <id>: …".
  virtual boost::asio::awaitable<Result<bool>> update_definition(Heartbeat beat, std::string seen_updated_at,
                                                                 bool schedule_changed, Timestamp now) = 0;

  // A pass's claims, in order; one flag per claim. A store may apply them together (one commit);
  // this one makes them one by one and stops at the first error.
  virtual boost::asio::awaitable<Result<std::vector<bool>>> claim_all(std::vector<HeartbeatClaim> claims);
  // A pass's fires (`record_fire`, or `disable_claimed` without a next time), in order; one flag per
  // fire. As `claim_all`.
  virtual boost::asio::awaitable<Result<std::vector<bool>>> finish_all(std::vector<HeartbeatFire> fires);
  // A pass's claims and, for each claim won, its fire; one flag per claim, true when it was won and
  // its fire written. This one is `claim_all` then `finish_all`: a failure between the two leaves
  // the leases, which run out.
  virtual boost::asio::awaitable<Result<std::vector<bool>>> fire_all(std::vector<HeartbeatClaim> claims);
};

class DbHeartbeatStore final : public HeartbeatStore {
 public:
  explicit DbHeartbeatStore(std::shared_ptr<Database> db, std::shared_ptr<Clock> clock = system_clock());

  // Creates the table and its indexes when missing. The target columns, and their index, go back
  // to the table's first version, so rows of any earlier release are found by target.
  boost::asio::awaitable<Status> init_schema();

  boost::asio::awaitable<Status> upsert(Heartbeat beat) override;
  boost::asio::awaitable<Result<std::optional<Heartbeat>>> get(std::string id) override;
  // From the beats this store keeps, read whole again after any write of this store (as the briefs
  // below, but never moved on in place).
  boost::asio::awaitable<Result<std::vector<Heartbeat>>> list_all() override;
  // The beats this store keeps, the same list until its next write.
  boost::asio::awaitable<Result<std::shared_ptr<const std::vector<Heartbeat>>>> list_all_shared() override;
  // From the briefs this store keeps: read whole once, then moved on by its own fires, and read
  // again after any other write of this store. A request walks small records and stops at `limit`
  // instead of decoding every beat's document. The table is written by this store alone (one
  // gateway holds a home); a write made around it is seen after this store's next write.
  boost::asio::awaitable<Result<std::vector<HeartbeatBrief>>> list_briefs(BriefFilter keep,
                                                                          size_t limit) override;
  // Through the index on (target_kind, target_id) and the key, a few hundred ids per statement.
  boost::asio::awaitable<Result<std::vector<HeartbeatTarget>>> targets_aimed_at(
      std::string target_kind, std::vector<std::string> target_ids) override;
  boost::asio::awaitable<Result<std::vector<HeartbeatTarget>>> targets_of(
      std::vector<std::string> ids) override;
  boost::asio::awaitable<Result<std::vector<Heartbeat>>> list_due(Timestamp now) override;
  boost::asio::awaitable<Result<bool>> try_claim(Heartbeat listed, std::string lease_token,
                                                 Timestamp lease_until) override;
  boost::asio::awaitable<Status> remove(std::string id) override;
  boost::asio::awaitable<Result<bool>> record_fire(std::string id, std::string lease_token,
                                                   Timestamp fired_at, Timestamp next_fire_at) override;
  boost::asio::awaitable<Result<bool>> disable_claimed(std::string id, std::string lease_token) override;
  boost::asio::awaitable<Result<bool>> update_definition(Heartbeat beat, std::string seen_updated_at,
                                                         bool schedule_changed, Timestamp now) override;
  // Each in one transaction: all of the pass's claims (or fires) are committed together, or, on an
  // error, none is.
  boost::asio::awaitable<Result<std::vector<bool>>> claim_all(std::vector<HeartbeatClaim> claims) override;
  boost::asio::awaitable<Result<std::vector<bool>>> finish_all(std::vector<HeartbeatFire> fires) override;
  // Every claim and fire of the pass in one transaction: a beat is claimed and moved on together,
  // with no moment in which a crash could leave it leased.
  boost::asio::awaitable<Result<std::vector<bool>>> fire_all(std::vector<HeartbeatClaim> claims) override;

 private:
  struct KeptBriefs;
  struct KeptBeats;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<KeptBriefs> briefs_;
  std::shared_ptr<KeptBeats> beats_;
};

}  // namespace qv::gateway
