#pragma once
// Durable heartbeats: table `heartbeats`, one row per beat. The beat's definition (its JSON without
// the id) is the row's document. What firing changes (the lease, the next and last fire times) lives
// only in columns, and `enabled` and `updated_at` have columns that win over the document, so the
// ticker and the endpoints each write only their own columns: a pause made while a beat is being
// claimed or fired holds, and a fire never undoes an edit.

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
};

class DbHeartbeatStore final : public HeartbeatStore {
 public:
  explicit DbHeartbeatStore(std::shared_ptr<Database> db, std::shared_ptr<Clock> clock = system_clock());

  // Creates the table and its indexes when missing.
  boost::asio::awaitable<Status> init_schema();

  boost::asio::awaitable<Status> upsert(Heartbeat beat) override;
  boost::asio::awaitable<Result<std::optional<Heartbeat>>> get(std::string id) override;
  boost::asio::awaitable<Result<std::vector<Heartbeat>>> list_all() override;
  boost::asio::awaitable<Result<std::vector<Heartbeat>>> list_due(Timestamp now) override;
  boost::asio::awaitable<Result<bool>> try_claim(Heartbeat listed, std::string lease_token,
                                                 Timestamp lease_until) override;
  boost::asio::awaitable<Status> remove(std::string id) override;
  boost::asio::awaitable<Result<bool>> record_fire(std::string id, std::string lease_token, Timestamp fired_at,
                                                   Timestamp next_fire_at) override;
  boost::asio::awaitable<Result<bool>> disable_claimed(std::string id, std::string lease_token) override;
  boost::asio::awaitable<Result<bool>> update_definition(Heartbeat beat, std::string seen_updated_at,
                                                         bool schedule_changed, Timestamp now) override;

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace qv::gateway
