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
#include <functional>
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

// Work on another table of the feed's database that commits with a queued feed row, so that a
// change and the event announcing it cost one commit. `work` runs inside the row's transaction right
// before the row, in a savepoint of its own: its failure undoes only its own changes, and the row's
// failure never undoes them. `settled` hears its outcome once the transaction's is known (success
// only when `work` succeeded and the transaction committed), before `commit_queued` answers for the
// row, on the thread that ran the commit: it must be quick and must not wait for anything.
//
// Work that is one statement is better handed over as `statement` and `ran` instead of `work`: the
// store then sends the statements of a whole pass to the database together. `statement` is asked
// inside the transaction, in the rows' order, for the statement to run (none: nothing to run, and
// `ran` is not called); `ran` hears that statement's outcome (a failed statement is undone as a failing
// `work` is) and answers the companion's.
struct FeedRowCompanion {
  std::function<Status(memory::DbConnection&)> work;
  std::function<void(const Status&)> settled;
  std::function<std::optional<memory::DbStatement>()> statement;
  std::function<Status(const Result<uint64_t>&)> ran;
};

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
  // (the prune is then skipped) or the prune's error. `queue_operator_feed_event` followed by
  // `commit_queued`.
  boost::asio::awaitable<Status> append_operator_feed_event(
      const OperatorFeedEvent& event, std::optional<std::string> workspace_id = std::nullopt);

  // Gives the event's row its place in the table's order, at once and without I/O, and answers the
  // ticket to hand to `commit_queued`: rows reach the table in the order they were queued, so a
  // caller that queues under its own lock and commits after releasing it keeps its order without
  // holding the lock across the write. `settled`, when given, is called with the row's outcome once
  // it is known, in queue order across all rows, on whichever thread ran the commit: it must be
  // quick and must not wait for anything. `alongside`, when it has work, commits with the row.
  // Every ticket must be committed.
  uint64_t queue_operator_feed_event(const OperatorFeedEvent& event,
                                     std::optional<std::string> workspace_id = std::nullopt,
                                     std::function<void(const Status&)> settled = {},
                                     FeedRowCompanion alongside = {});

  // Answers once the row of `ticket` is durable, or has failed. Rows queued meanwhile share one
  // transaction, each isolated from the others, followed by one prune: the caller that finds its
  // row unwritten writes every row queued so far, and the callers whose rows it carried only collect
  // their outcome. Errors as `append_operator_feed_event`.
  boost::asio::awaitable<Status> commit_queued(uint64_t ticket);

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
  // Deletes the operator feed's rows of these event ids, in one transaction. Error: "delete feed rows:
  // <db>" (nothing deleted).
  boost::asio::awaitable<Status> delete_operator_feed_events(std::vector<std::string> ids);

  // Start-up: the feed's rows in the order they were inserted, oldest first, and the action events'
  // rows by their time. A row that does not read is skipped with a warning and left in place.
  // Errors: "select operator feed: <db>", "select action events: <db>".
  boost::asio::awaitable<Result<std::vector<OperatorFeedEvent>>> list_operator_feed();
  boost::asio::awaitable<Result<std::vector<ActionEvent>>> list_action_events();

  // The database the rows go to: a companion's work must write to this one.
  const Database* database() const { return db_.get(); }

 private:
  struct FailureLog;
  struct FeedQueue;
  void log_failure(bool feed_table, const Error& error);

  std::shared_ptr<Database> db_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<FailureLog> failures_;
  std::unique_ptr<FeedQueue> queue_;
};

}  // namespace qv::gateway
