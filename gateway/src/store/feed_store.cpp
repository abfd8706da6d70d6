/*
 * Writes two event logs to a database and reads them back, each event kept as a JSON document
 * beside a few plain columns. Feed rows take two steps: queueing assigns a ticket under a mutex,
 * and committing lets one caller at a time write everything queued in a single transaction, then
 * hand out the outcomes. Audit events skip the queue and are inserted directly. The row count kept
 * beside the queue tells a pass when to cut the feed table, so code that deletes feed rows outside
 * a pass resets it to unknown.
 */
#include "gateway/src/store/feed_store.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <spdlog/logger.h>

#include "common/async_rwlock.hpp"
#include "common/logging.hpp"

// The stored rows: snake_case keys in this order, every key written, absent values as null.
namespace qv::gateway::feed_rows {

// The JSON document in the feed table's `data` column. It also holds `workspace_id`, which callers
// pass beside the event. `feed_row` fills this struct by position, so a field moved here must move
// there too: two neighbouring optional strings swapped would still compile.
struct FeedRow {
  std::string id;
  std::string timestamp;
  OperatorFeedKind kind = OperatorFeedKind::TaskCreated;
  std::optional<std::string> task_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> entity_id;
  std::optional<std::string> connection_id;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> approval_id;
  std::optional<std::string> workspace_id;
};

// The JSON document in the `data` column of `action_events`, filled by position in `action_row`
// under the same rule as `FeedRow`.
struct ActionRow {
  std::string id;
  std::string timestamp;
  ScopeType scope_type = ScopeType::Principal;
  std::string scope_id;
  std::optional<std::string> entity_id;
  std::optional<std::string> task_id;
  std::optional<std::string> agent_id;
  CapabilityId capability = CapabilityId::FsRead;
  ExecutionLevel execution_level = ExecutionLevel::Observe;
  std::optional<std::string> target;
  ActionOutcome outcome = ActionOutcome::Allowed;
  std::optional<std::string> reason;
  std::optional<std::string> workspace_id;
};

}  // namespace qv::gateway::feed_rows

// Writing and reading go through this one table, so the key names are shared with rows already
// stored: a key renamed here no longer matches the documents written before.
template <>
struct qv::json::RecordFields<qv::gateway::feed_rows::FeedRow> {
  using T = qv::gateway::feed_rows::FeedRow;
  static constexpr std::string_view name = "OperatorFeedRow";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("timestamp", &T::timestamp), required("kind", &T::kind),
      nullable("task_id", &T::task_id), nullable("mission_id", &T::mission_id),
      nullable("entity_id", &T::entity_id), nullable("connection_id", &T::connection_id),
      required("title", &T::title), nullable("detail", &T::detail), nullable("approval_id", &T::approval_id),
      nullable("workspace_id", &T::workspace_id));
};

template <>
struct qv::json::RecordFields<qv::gateway::feed_rows::ActionRow> {
  using T = qv::gateway::feed_rows::ActionRow;
  static constexpr std::string_view name = "ActionEventRow";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("timestamp", &T::timestamp), required("scope_type", &T::scope_type),
      required("scope_id", &T::scope_id), nullable("entity_id", &T::entity_id),
      nullable("task_id", &T::task_id), nullable("agent_id", &T::agent_id),
      required("capability", &T::capability), required("execution_level", &T::execution_level),
      nullable("target", &T::target), required("outcome", &T::outcome), nullable("reason", &T::reason),
      nullable("workspace_id", &T::workspace_id));
};

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using feed_rows::ActionRow;
using feed_rows::FeedRow;

// `seq` records insertion order, the tie-break among equal timestamps when pruning; writes are
// serialised by the database, so MAX(seq) + 1 is never handed out twice.
constexpr const char* kInsertFeed =
    "INSERT INTO operator_feed (id, seq, stamped_at, entity_id, workspace_id, data) "
    "VALUES ($1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM operator_feed), $2, $3, $4, $5) "
    "ON CONFLICT (id) DO NOTHING";

// The threshold and the number kept are separate parameters, so the delete runs rarely and in
// bulk: with 2101 and 2000, a table of 2,100 rows loses nothing and one of 2,101 loses its 101
// oldest.
constexpr const char* kPruneFeed =
    "DELETE FROM operator_feed WHERE (SELECT COUNT(*) FROM operator_feed) >= $1 "
    "AND id NOT IN (SELECT id FROM operator_feed ORDER BY stamped_at DESC, seq DESC LIMIT $2)";

// Run only once the table is known to have reached the threshold, so the count is not repeated
// per row: the table's size is kept beside the queue as rows go in and out.
constexpr const char* kCutFeed =
    "DELETE FROM operator_feed WHERE id NOT IN "
    "(SELECT id FROM operator_feed ORDER BY stamped_at DESC, seq DESC LIMIT $1)";

// There is no `seq` column here: nothing prunes this table, and reading it back breaks ties
// between equal timestamps by id.
constexpr const char* kInsertAction =
    "INSERT INTO action_events (id, stamped_at, entity_id, workspace_id, data) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (id) DO NOTHING";

constexpr auto kWarningInterval = std::chrono::minutes(1);

std::shared_ptr<spdlog::logger> feed_log() {
  static const auto log = qv::logger("quorvessan_world::feed_store");
  return log;
}

// Positional initialisation: the order below must be the declaration order of `FeedRow`.
FeedRow feed_row(const OperatorFeedEvent& e, std::optional<std::string> workspace_id) {
  return FeedRow{e.id,
                 e.timestamp,
                 e.kind,
                 e.taskId,
                 e.missionId,
                 e.entityId,
                 e.connectionId,
                 e.title,
                 e.detail,
                 e.approvalId,
                 std::move(workspace_id)};
}

ActionRow action_row(const ActionEvent& e, std::optional<std::string> workspace_id) {
  return ActionRow{e.id,
                   e.timestamp,
                   e.scopeType,
                   e.scopeId,
                   e.entityId,
                   e.taskId,
                   e.agentId,
                   e.capability,
                   e.executionLevel,
                   e.target,
                   e.outcome,
                   e.reason,
                   std::move(workspace_id)};
}

}  // namespace

// Per table: when the last warning went out and how many failures have gone unlogged since.
struct FeedStore::FailureLog {
  struct Table {
    // Empty until the table's first failure, which is therefore logged at once.
    std::optional<Timestamp> last_warning;
    uint64_t unlogged = 0;
  };
  std::mutex mutex;
  Table feed;
  Table actions;
};

// Feed rows queued for their commit, and the outcomes of rows that another caller's pass wrote.
struct FeedStore::FeedQueue {
  // The parameters are built when the row is queued, so a pass does no serialising and the
  // caller's event need not outlive the queueing. `id` is kept apart for the error message.
  struct Row {
    uint64_t ticket = 0;
    std::string id;
    DbParams params;
    std::function<void(const Status&)> settled;
    FeedRowCompanion alongside;
  };
  std::mutex mutex;
  // Tickets start at 1, so a `settled_through` of 0 means that none has its outcome yet.
  uint64_t next_ticket = 1;
  uint64_t settled_through = 0;                // every ticket up to this one has its outcome
  std::vector<Row> rows;                       // queued and not yet taken by a pass, in ticket order
  std::unordered_map<uint64_t, Error> failed;  // uncollected failures; a settled ticket not here succeeded
  AsyncRwLock pass;                            // held for writing by the one pass under way
  // The feed table's rows as of the last pass, -1 when not known (at start, or after a failure or a
  // deletion elsewhere): a pass counts the table only then.
  std::atomic<int64_t> table_rows{-1};
};

FeedStore::FeedStore(std::shared_ptr<Database> db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)),
      clock_(std::move(clock)),
      failures_(std::make_unique<FailureLog>()),
      queue_(std::make_unique<FeedQueue>()) {}

// Defined here because the two private structs are incomplete in the header, and `unique_ptr`
// needs the full type to delete them.
FeedStore::~FeedStore() = default;

// Warns at most once per interval and table, counting what it holds back. Failures at 10:00:00,
// 10:00:10, 10:00:40 and 10:01:05 give two warnings, the first plain and the last reporting 2
// earlier failures not logged. The held-back count comes out only with a later failure of the same
// table.
void FeedStore::log_failure(bool feed_table, const Error& error) {
  const Timestamp now = clock_->now();
  uint64_t unlogged = 0;
  {
    std::lock_guard lock(failures_->mutex);
    auto& t = feed_table ? failures_->feed : failures_->actions;
    // A clock that has gone back behind the last warning does not silence the log until it catches
    // up: the `now >=` test lets that failure through, and the interval restarts from the earlier
    // time.
    if (t.last_warning && now >= *t.last_warning && now - *t.last_warning < kWarningInterval) {
      ++t.unlogged;
      return;
    }
    t.last_warning = now;
    unlogged = std::exchange(t.unlogged, 0);
  }
  // The mutex is released by now, so writing the log line never holds up another failing caller.
  const char* table = feed_table ? "operator_feed" : "action_events";
  if (unlogged == 0) {
    feed_log()->warn("FeedStore: {} write failed: {}", table, error.joined());
  } else {
    feed_log()->warn("FeedStore: {} write failed: {} ({} earlier failures not logged)", table, error.joined(),
                     unlogged);
  }
}

// The index on (stamped_at, seq) matches the sort of the prune statements, the one on `seq` serves
// the MAX(seq) lookup in each feed insert, and the `entity_id` indexes serve `delete_for_entity`.
asio::awaitable<Status> FeedStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS operator_feed (id TEXT PRIMARY KEY, seq BIGINT NOT NULL, stamped_at TEXT "
      "NOT NULL, "
      "entity_id TEXT, workspace_id TEXT, data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS operator_feed_ws_idx ON operator_feed (workspace_id)",
      "CREATE INDEX IF NOT EXISTS operator_feed_entity_idx ON operator_feed (entity_id)",
      "CREATE INDEX IF NOT EXISTS operator_feed_order_idx ON operator_feed (stamped_at, seq)",
      "CREATE INDEX IF NOT EXISTS operator_feed_seq_idx ON operator_feed (seq)",
      "CREATE TABLE IF NOT EXISTS action_events (id TEXT PRIMARY KEY, stamped_at TEXT NOT NULL, entity_id "
      "TEXT, "
      "workspace_id TEXT, data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS action_events_ws_idx ON action_events (workspace_id)",
      "CREATE INDEX IF NOT EXISTS action_events_entity_idx ON action_events (entity_id)"};
  co_return co_await memory::define_schema(*db_, "feed_store", 1, std::move(statements), "FeedStore");
}

// An `awaitable` starts only when awaited, so `event` must live until then. Once queued, the row
// holds its own copy.
asio::awaitable<Status> FeedStore::append_operator_feed_event(const OperatorFeedEvent& event,
                                                              std::optional<std::string> workspace_id) {
  const uint64_t ticket = queue_operator_feed_event(event, std::move(workspace_id));
  co_return co_await commit_queued(ticket);
}

uint64_t FeedStore::queue_operator_feed_event(const OperatorFeedEvent& event,
                                              std::optional<std::string> workspace_id,
                                              std::function<void(const Status&)> settled,
                                              FeedRowCompanion alongside) {
  // The order follows $1 to $5 of `kInsertFeed`. The entity and workspace ids are stored twice, as
  // columns for SQL and inside the document.
  DbParams params{event.id, event.timestamp, memory::text_or_null(event.entityId),
                  memory::text_or_null(workspace_id), json::to_json(feed_row(event, workspace_id))};
  // Taking the ticket and pushing the row under one lock keeps `rows` sorted by ticket.
  // `commit_queued` relies on this when it treats the last row's ticket as covering all earlier
  // ones.
  std::lock_guard lock(queue_->mutex);
  const uint64_t ticket = queue_->next_ticket++;
  queue_->rows.push_back(
      FeedQueue::Row{ticket, event.id, std::move(params), std::move(settled), std::move(alongside)});
  return ticket;
}

// Whoever gets the pass first writes for everybody. With tickets 5, 6 and 7 queued, the caller of
// 6 may come first: it writes all three, sets `settled_through` to 7 and returns the outcome of 6,
// and the callers of 5 and 7 then find their tickets settled and touch no database.
asio::awaitable<Status> FeedStore::commit_queued(uint64_t ticket) {
  // Passes run one at a time, so they reach the database, and settle, in queue order.
  auto pass = co_await queue_->pass.write();
  std::vector<FeedQueue::Row> rows;
  {
    std::lock_guard lock(queue_->mutex);
    if (ticket <= queue_->settled_through) {
      // An earlier pass carried this row.
      auto failed = queue_->failed.find(ticket);
      if (failed == queue_->failed.end()) co_return Status{};
      // The failure is handed out once and then dropped, so a ticket is to be committed only once:
      // a second call would find no entry and answer success.
      Error e = std::move(failed->second);
      queue_->failed.erase(failed);
      co_return tl::unexpected(std::move(e));
    }
    // Takes everything queued so far. This ticket's row is among it, since it was pushed before
    // the ticket was handed out and no earlier pass settled it. Rows queued from here on wait for
    // the next pass.
    rows.swap(queue_->rows);
  }

  // Each row in a savepoint of its own, so one failing insert drops only its own row. A statement
  // that could not be undone on its own fails the whole transaction, and so every row.
  std::vector<std::optional<Error>> outcomes(rows.size());
  std::vector<std::optional<Error>> companions(rows.size());  // the outcomes of the companions' work
  std::optional<Error> prune_error;
  const int64_t table_rows_before = queue_->table_rows.load();
  // Stays -1 on every early return from the work below, so a pass that breaks off leaves the count
  // unknown.
  int64_t table_rows_after = -1;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    // Runs one step in a savepoint and separates two kinds of failure. The step's own error goes
    // to `outcome` and the transaction continues; an error of the savepoint statements is returned
    // and ends the transaction. ROLLBACK TO leaves the savepoint open, so RELEASE follows in both
    // cases.
    auto isolated = [&c](const auto& step, std::optional<Error>& outcome) -> Status {
      if (auto s = c.execute("SAVEPOINT feed_row"); !s) return tl::unexpected(std::move(s.error()));
      if (Status done = step(); !done) {
        outcome = std::move(done.error());
        if (auto s = c.execute("ROLLBACK TO feed_row"); !s) return tl::unexpected(std::move(s.error()));
      }
      if (auto s = c.execute("RELEASE feed_row"); !s) return tl::unexpected(std::move(s.error()));
      return {};
    };
    int64_t added = 0;
    // The rows' statements, and their companions' in front of them, go to the database together;
    // a companion that brings work of its own runs where it stands, after what came before it.
    std::vector<memory::DbStatement> together;
    struct Owner {
      size_t row;
      bool companion;
    };
    // Entry k tells whose statement `together[k]` is. Both lists must grow and be cleared in step,
    // because results are matched to rows by position alone.
    std::vector<Owner> owners;
    // Sends the collected statements and files each result with its owner. A single statement's
    // failure is only recorded; a failure of the call as a whole ends the transaction.
    auto send = [&]() -> Status {
      if (together.empty()) return {};
      auto ran = c.execute_each(together);
      if (!ran) return tl::unexpected(std::move(ran.error()));
      if (ran->size() != owners.size())
        return fail("the database answered for fewer statements than it was given");
      for (size_t k = 0; k < owners.size(); ++k) {
        Result<uint64_t>& r = (*ran)[k];
        const size_t i = owners[k].row;
        if (owners[k].companion) {
          // The companion's outcome is what `ran` answers, not the raw result, so `ran` may reject
          // a statement that succeeded but changed no row, or accept one that failed.
          if (Status heard = rows[i].alongside.ran(r); !heard) companions[i] = std::move(heard.error());
        } else if (r) {
          // An insert whose id is already stored counts 0 here and still succeeds, so `added` is
          // the table's real growth and not the number of rows queued.
          added += static_cast<int64_t>(*r);
        } else {
          outcomes[i] = std::move(r.error());
        }
      }
      together.clear();
      owners.clear();
      return {};
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      const FeedRowCompanion& with = rows[i].alongside;
      if (with.work) {
        // What was collected must go out first, or this companion's work would run ahead of rows
        // queued before it.
        if (auto s = send(); !s) return s;
        if (auto s = isolated([&c, &with]() { return with.work(c); }, companions[i]); !s) return s;
      } else if (with.statement) {
        // When no statement comes back, the companion's outcome stays empty, and its `settled`
        // hears success if the transaction commits.
        if (std::optional<memory::DbStatement> st = with.statement()) {
          together.push_back(std::move(*st));
          owners.push_back({i, true});
        }
      }
      together.push_back(memory::DbStatement{kInsertFeed, rows[i].params});
      owners.push_back({i, false});
    }
    if (auto s = send(); !s) return s;
    // Nothing added, nothing to cut: a table that refuses rows is reported once per row, not twice.
    if (added == 0) {
      table_rows_after = table_rows_before;
      return {};
    }
    // With 2,098 rows known and 3 added, `held` is 2,101: the cut runs, deletes 101 and leaves
    // 2,000. With 2 added it is 2,100 and nothing is cut.
    int64_t held = table_rows_before < 0 ? -1 : table_rows_before + added;
    if (held < 0) {
      auto counted = c.query("SELECT COUNT(*) FROM operator_feed");
      if (!counted) return tl::unexpected(std::move(counted.error()));
      // The count runs inside the transaction after the inserts, so it already includes the new
      // rows and `added` must not be added again.
      held = counted->empty() ? 0 : counted->front().integer(0).value_or(0);
    }
    table_rows_after = held;
    if (held < kFeedPruneAt) return {};
    auto cut = [&c, &held]() -> Status {
      auto r = c.execute(kCutFeed, {kFeedRowsKept});
      if (!r) return tl::unexpected(std::move(r.error()));
      held -= static_cast<int64_t>(*r);
      return {};
    };
    // The savepoint keeps a failed cut from undoing the rows just inserted. The count then becomes
    // unknown, and a later pass that adds rows counts the table and tries again.
    if (auto s = isolated(cut, prune_error); !s) return s;
    table_rows_after = prune_error ? -1 : held;
    return {};
  };
  // The work refers to locals of this coroutine, which stay alive because the coroutine is
  // suspended here until the transaction has ended.
  const Status committed = co_await db_->transaction(std::move(work));
  queue_->table_rows.store(committed ? table_rows_after : -1);

  std::vector<Status> settled(rows.size());
  const bool was_committed = committed.has_value();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::optional<Error>& outcome = outcomes[i];
    if (was_committed && !outcome) {
      // The row is stored, yet its caller is told of the failed prune. That failure is logged once
      // after the loop, not once per row.
      if (prune_error) {
        settled[i] = tl::unexpected(Error(fmt::format("prune operator feed: {}", prune_error->joined())));
      }
      continue;
    }
    // When the transaction fails, even rows that were inserted without error are gone, so each of
    // them reports the transaction's error.
    const Error& cause = was_committed ? *outcome : committed.error();
    Error e(fmt::format("insert operator feed row {}: {}", rows[i].id, cause.joined()));
    log_failure(true, e);
    settled[i] = tl::unexpected(std::move(e));
  }
  if (committed && prune_error)
    log_failure(true, Error(fmt::format("prune operator feed: {}", prune_error->joined())));

  Status mine;
  {
    std::lock_guard lock(queue_->mutex);
    if (!rows.empty()) queue_->settled_through = rows.back().ticket;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].ticket == ticket) {
        // This caller gets its outcome as the return value. Only the other rows' failures are
        // parked in `failed`, where each stays until its own caller collects it.
        mine = settled[i];
      } else if (!settled[i]) {
        queue_->failed.emplace(rows[i].ticket, settled[i].error());
      }
    }
  }
  // The callbacks run after the queue's mutex is released, so one that queues another event does
  // not deadlock on it. The pass is still held, which keeps callbacks in queue order across
  // passes.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (const auto& heard = rows[i].alongside.settled) {
      // The companion's result depends on the commit and on its own work only: it hears success
      // even if its feed row was refused or the prune failed.
      if (!committed) {
        heard(tl::unexpected(Error(committed.error())));
      } else if (auto& refused = companions[i]) {
        heard(tl::unexpected(std::move(*refused)));
      } else {
        heard(Status{});
      }
    }
    if (rows[i].settled) rows[i].settled(settled[i]);
  }
  co_return mine;
}

asio::awaitable<Result<uint64_t>> FeedStore::prune_if_needed() {
  DbParams params{kFeedPruneAt, kFeedRowsKept};
  auto deleted = co_await db_->execute(kPruneFeed, std::move(params));
  // This delete happens outside a pass, so the kept count can no longer be relied on, whatever the
  // outcome.
  queue_->table_rows.store(-1);
  if (!deleted) {
    Error e(fmt::format("prune operator feed: {}", deleted.error().joined()));
    log_failure(true, e);
    co_return tl::unexpected(std::move(e));
  }
  co_return *deleted;
}

// `event` is read again after the insert to name the row in an error, so it must outlive the whole
// await, not just the start of it.
asio::awaitable<Status> FeedStore::append_action_event(const ActionEvent& event,
                                                       std::optional<std::string> workspace_id) {
  DbParams params{event.id, event.timestamp, memory::text_or_null(event.entityId),
                  memory::text_or_null(workspace_id), json::to_json(action_row(event, workspace_id))};
  auto inserted = co_await db_->execute(kInsertAction, std::move(params));
  if (!inserted) {
    Error e(fmt::format("insert action event row {}: {}", event.id, inserted.error().joined()));
    log_failure(false, e);
    co_return tl::unexpected(std::move(e));
  }
  co_return Status{};
}

// The id is taken by value and lives in the coroutine frame, so the work can refer to it while the
// transaction runs. Rows with a null `entity_id` never match the comparison.
asio::awaitable<Status> FeedStore::delete_for_entity(std::string entity_id) {
  std::function<Status(memory::DbConnection&)> work = [&entity_id](memory::DbConnection& c) -> Status {
    for (const char* sql : {"DELETE FROM operator_feed WHERE entity_id = $1",
                            "DELETE FROM action_events WHERE entity_id = $1"}) {
      if (auto r = c.execute(sql, {entity_id}); !r) return tl::unexpected(std::move(r.error()));
    }
    return {};
  };
  auto status = co_await db_->transaction(std::move(work));
  queue_->table_rows.store(-1);
  if (!status) co_return fail("delete feed rows of entity {}: {}", entity_id, status.error().joined());
  co_return Status{};
}

asio::awaitable<Status> FeedStore::delete_operator_feed_events(std::vector<std::string> ids) {
  // Returning here spares an empty transaction and also keeps the known row count, which the path
  // below discards.
  if (ids.empty()) co_return Status{};
  std::function<Status(memory::DbConnection&)> work = [&ids](memory::DbConnection& c) -> Status {
    for (const auto& id : ids) {
      if (auto r = c.execute("DELETE FROM operator_feed WHERE id = $1", {id}); !r)
        return tl::unexpected(std::move(r.error()));
    }
    return {};
  };
  auto status = co_await db_->transaction(std::move(work));
  queue_->table_rows.store(-1);
  if (!status) co_return fail("delete feed rows: {}", status.error().joined());
  co_return Status{};
}

asio::awaitable<Result<std::vector<OperatorFeedEvent>>> FeedStore::list_operator_feed() {
  // Insertion order, which is not the order of pruning: an event queued late with an old timestamp
  // is listed last but is among the first to be cut.
  std::string sql = "SELECT id, data FROM operator_feed ORDER BY seq";
  auto rows = co_await db_->query(std::move(sql));
  if (!rows) co_return fail("select operator feed: {}", rows.error().joined());
  std::vector<OperatorFeedEvent> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = json::from_json<FeedRow>(memory::content_text(row, 1));
    if (!r) {
      feed_log()->warn("FeedStore: operator feed row does not read; left in place id={} error={}",
                       row.text(0) ? *row.text(0) : "", r.error().joined());
      continue;
    }
    // The event is rebuilt from the document alone. The stored `workspace_id` is not carried over,
    // so callers of this list do not get it back.
    out.push_back(OperatorFeedEvent{.id = std::move(r->id),
                                    .timestamp = std::move(r->timestamp),
                                    .kind = r->kind,
                                    .taskId = std::move(r->task_id),
                                    .missionId = std::move(r->mission_id),
                                    .entityId = std::move(r->entity_id),
                                    .connectionId = std::move(r->connection_id),
                                    .title = std::move(r->title),
                                    .detail = std::move(r->detail),
                                    .approvalId = std::move(r->approval_id)});
  }
  co_return out;
}

asio::awaitable<Result<std::vector<ActionEvent>>> FeedStore::list_action_events() {
  // The id makes the order repeatable among equal timestamps; it says nothing about which event
  // was inserted first.
  std::string sql = "SELECT id, data FROM action_events ORDER BY stamped_at, id";
  auto rows = co_await db_->query(std::move(sql));
  if (!rows) co_return fail("select action events: {}", rows.error().joined());
  std::vector<ActionEvent> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = json::from_json<ActionRow>(memory::content_text(row, 1));
    if (!r) {
      feed_log()->warn("FeedStore: action event row does not read; left in place id={} error={}",
                       row.text(0) ? *row.text(0) : "", r.error().joined());
      continue;
    }
    ActionEvent e;
    e.id = std::move(r->id);
    e.timestamp = std::move(r->timestamp);
    e.scopeType = r->scope_type;
    e.scopeId = std::move(r->scope_id);
    e.entityId = std::move(r->entity_id);
    e.taskId = std::move(r->task_id);
    e.agentId = std::move(r->agent_id);
    e.capability = r->capability;
    e.executionLevel = r->execution_level;
    e.target = std::move(r->target);
    e.outcome = r->outcome;
    e.reason = std::move(r->reason);
    out.push_back(std::move(e));
  }
  co_return out;
}

}  // namespace qv::gateway
