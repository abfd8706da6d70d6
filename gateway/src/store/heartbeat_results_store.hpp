#pragma once
// What each fired heartbeat produced: table `heartbeat_results`, one row per result. The result's
// JSON (without its id) is the row's document; the entity and the fire time live beside it as
// columns for the listings. Listings order by `fired_at` compared as text, which is time order
// because every writer stamps with `format_rfc3339`.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

struct HeartbeatResult {
  std::string id;
  std::string heartbeat_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> entity_id;  // the entity the beat looked at, when it had one
  std::string director_id;
  std::string fired_at;
  std::string summary;
  std::string created_at;

  bool operator==(const HeartbeatResult&) const = default;
};

// The heartbeat-result store, shared by the heartbeat dispatcher and the HTTP handlers. Listings
// leave out rows that do not read as a result, silently.
class HeartbeatResultsStore {
 public:
  virtual ~HeartbeatResultsStore() = default;
  // Creates the result's row or replaces its whole content. Error: "upsert heartbeat_result <id>: …".
  virtual boost::asio::awaitable<Status> record(HeartbeatResult result) = 0;
  // The newest `max_count` results of one entity, newest `fired_at` first; equal fire times keep the
  // database's order. Error: "query heartbeat_results: …".
  virtual boost::asio::awaitable<Result<std::vector<HeartbeatResult>>> list_for_entity(
      std::string entity_id, std::size_t max_count) = 0;
  // As `list_for_entity`, over every result (also those without an entity).
  // Error: "query recent heartbeat_results: …".
  virtual boost::asio::awaitable<Result<std::vector<HeartbeatResult>>> list_recent(std::size_t max_count) = 0;
  // Deletes every result of the entity; none is no error. Error: "delete heartbeat_results for <id>: …".
  virtual boost::asio::awaitable<Status> delete_for_entity(std::string entity_id) = 0;
  // Retention: deletes every result fired before `cutoff`. Error: "prune heartbeat_results: …".
  virtual boost::asio::awaitable<Status> delete_fired_before(Timestamp cutoff) = 0;
};

class DbHeartbeatResultsStore final : public HeartbeatResultsStore {
 public:
  explicit DbHeartbeatResultsStore(std::shared_ptr<Database> db);

  // Creates the table and its indexes when missing.
  boost::asio::awaitable<Status> init_schema();

  boost::asio::awaitable<Status> record(HeartbeatResult result) override;
  boost::asio::awaitable<Result<std::vector<HeartbeatResult>>> list_for_entity(
      std::string entity_id, std::size_t max_count) override;
  // From the newest results this store keeps: read once, and read again after any write of this
  // store (a result recorded, results deleted), so the day's review does not query and decode the
  // same rows for every request. A reading overlapped by a write is not kept. The table is written
  // by this store alone (one gateway holds a home).
  boost::asio::awaitable<Result<std::vector<HeartbeatResult>>> list_recent(std::size_t max_count) override;
  boost::asio::awaitable<Status> delete_for_entity(std::string entity_id) override;
  boost::asio::awaitable<Status> delete_fired_before(Timestamp cutoff) override;

 private:
  struct KeptRecent;
  std::shared_ptr<Database> db_;
  std::shared_ptr<KeptRecent> recent_;
};

namespace heartbeat_results_store {

// The fixed-text summary of a beat no director could answer:
//   "Heartbeat — <director> director — 2026-03-02 09:00 UTC.\n" then either
//   "Standing items for <entity>:\n• <item>" for at most the first three items (one per line), or,
//   with no items, a sentence inviting the user to pin a mission note for the entity.
std::string build_canned_summary(std::string_view director_label, std::string_view entity_name,
                                 const std::vector<std::string>& standing_items, Timestamp fired_at);

}  // namespace heartbeat_results_store

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::HeartbeatResult);
