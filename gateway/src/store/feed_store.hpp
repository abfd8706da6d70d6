#pragma once
// The durable copy of the two activity logs: table `operator_feed` (the user-facing feed) and table
// `action_events` (the capability audit trail). One row per event, keyed by the event id, holding the
// event as a flat snake_case JSON object in which every key is present and an absent value is null.
// Write-mostly: the world's lists (and its snapshot) are what the system reads; the rows outlive
// neither an entity's deletion nor, for the feed, the newest-rows limit.
//
// A failed insert or prune is returned to the caller and also logged, at most one warning per table
// per minute, the next warning counting the failures left unlogged in between: appenders discard the
// outcome, and a table that silently stops filling would otherwise go unnoticed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/state/action_event.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

// The feed table is cut back to its newest `kFeedRowsKept` rows once it holds `kFeedPruneAt` rows,
// so it moves between 2,000 and 2,100 rows.
inline constexpr int64_t kFeedRowsKept = 2000;
inline constexpr int64_t kFeedPruneAt = 2101;

class FeedStore {
 public:
  // `clock` paces the failure warnings.
  explicit FeedStore(std::shared_ptr<Database> db, std::shared_ptr<Clock> clock = system_clock());
  ~FeedStore();
  FeedStore(const FeedStore&) = delete;
  FeedStore& operator=(const FeedStore&) = delete;

  // Creates both tables and their indexes when missing. Fails only when the database cannot be
  // reached; a single failing statement is logged as "FeedStore schema warning: <error>".
  boost::asio::awaitable<Status> init_schema();

  // Inserts the event's row (`workspace_id` null when none is given), then `prune_if_needed`.
  // A row whose id is already stored is kept as it is. Error: "insert operator feed row <id>: <db>"
  // (the prune is then skipped) or the prune's error.
  boost::asio::awaitable<Status> append_operator_feed_event(const OperatorFeedEvent& event,
                                                            std::optional<std::string> workspace_id = std::nullopt);

  // One statement: when the feed table holds `kFeedPruneAt` rows or more, deletes all but the
  // newest `kFeedRowsKept`, newest meaning the greater `timestamp` compared byte by byte, and among
  // equal timestamps the later inserted. Returns the number of rows deleted. Error:
  // "prune operator feed: <db>".
  boost::asio::awaitable<Result<uint64_t>> prune_if_needed();

  // Inserts the event's row; never pruned. A row whose id is already stored is kept as it is.
  // Error: "insert action event row <id>: <db>".
  boost::asio::awaitable<Status> append_action_event(const ActionEvent& event,
                                                     std::optional<std::string> workspace_id = std::nullopt);

  // Deletes the rows whose `entity_id` equals `entity_id` exactly, from both tables, in one
  // transaction. Error: "delete feed rows of entity <id>: <db>" (nothing deleted).
  boost::asio::awaitable<Status> delete_for_entity(std::string entity_id);

 private:
  struct FailureLog;
  void log_failure(bool feed_table, const Error& error);

  std::shared_ptr<Database> db_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<FailureLog> failures_;
};

}  // namespace qv::gateway
