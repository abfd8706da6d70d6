/*
 * Ties session, statement cache, pipeline, orphan handling, commit resolution and lock into one
 * PostgreSQL connection. Statements enter through `execute`, `query`, `read` or `query_batches`
 * and end in the pipeline, in a direct prepared call or in a row stream. Inside a transaction a
 * guarded statement is fenced by a savepoint. Hooks set in the constructor let the session report
 * a loss or a reopening, and let the pipeline ask for write permission and commit outcomes.
 */
#include "memory/pg_connection.hpp"

namespace qv::memory::pg {

PgConnection::PgConnection(PGconn* conn, bool read_only)
    : session_(conn, read_only),
      pipeline_(session_, cache_),
      orphans_(session_),
      commits_(session_),
      lock_(session_, orphans_) {
  session_.set_hooks({
      .lost =
          [this](std::optional<Backend> previous) {
            if (writer_ && previous) orphans_.remember(*previous);
            // Prepared statements belong to a server session and end with it, so cached names
            // would mean nothing on the next connection.
            cache_.clear();
          },
      .reopened =
          [this] {
            if (!writer_) return;
            orphans_.end();
            lock_.reopened();
            commits_.check_unresolved();
          },
  });
  pipeline_.set_hooks({
      .writable = [this] { return writable(); },
      .resolve_commit =
          [this](int64_t txid, const std::string& why, Clock::time_point sent) {
            // The window runs from when the commit was sent, not from when the loss was noticed,
            // so time already spent waiting counts against it.
            return commits_.resolve(txid, why, sent + kResolveFor);
          },
      .one_by_one = [this](const std::vector<DbStatement>& rest) { return DbConnection::execute_each(rest); },
  });
}

PgConnection::~PgConnection() {
  if (writer_ && !in_transaction()) lock_.release();
}

// Does nothing inside a transaction. Otherwise the lock's state is taken first and returned as it
// was, whatever the look-up of unresolved commits then does.
Result<HoldState> PgConnection::keep_hold() {
  if (in_transaction()) return HoldState{};
  auto state = lock_.keep();
  if (commits_.any_unresolved()) {
    // Opened again, the connection looks them up itself (see the session's hooks).
    if (session_.broken()) {
      // A reconnect that failed within `kReconnectPause` is not tried again yet, so repeated calls
      // do not hammer a server that is down.
      if (!session_.reconnect_failed_within(kReconnectPause)) (void)session_.reconnect_if_broken();
    } else {
      commits_.check_unresolved();
    }
  }
  return state;
}

// Being the writer also switches on the orphan, lock and commit work in the session hooks and the
// lock's release in the destructor.
void PgConnection::pipeline_writes() {
  pipelined_ = true;
  writer_ = true;
}

Result<uint64_t> PgConnection::execute(std::string_view sql, const DbParams& params) {
  auto r = guarded_run(sql, params);
  if (!r) return fail(std::move(r.error().message));
  return changed_rows(r->get());
}

Result<DbRows> PgConnection::query(std::string_view sql, const DbParams& params) {
  auto r = guarded_run(sql, params);
  if (!r) return fail(std::move(r.error().message));
  return rows(r->get());
}

Result<std::vector<Result<uint64_t>>> PgConnection::execute_each(const std::vector<DbStatement>& statements) {
  // The pipeline takes a batch only inside a transaction; all other cases go through the base
  // class.
  if (!pipelined_ || statements.empty() || !in_transaction()) return DbConnection::execute_each(statements);
  return pipeline_.execute_each(statements);
}

Status PgConnection::query_batches(std::string_view sql, const DbParams& params, size_t batch,
                                   const RowBatchTaker& take) {
  // Within a caller's transaction the statement is fenced by a savepoint, as `guarded_run` does.
  if (!guard_ || !in_transaction()) return stream_whole(sql, params, batch, take);
  if (auto s = exec_plain("SAVEPOINT qv_statement"); !s) return s;
  auto s = stream(sql, params, batch, take);
  if (!s) (void)exec_plain("ROLLBACK TO SAVEPOINT qv_statement");
  (void)exec_plain("RELEASE SAVEPOINT qv_statement");
  return s;
}

tl::expected<DbRows, StatementError> PgConnection::read(std::string_view sql, const DbParams& params) {
  auto r = run(sql, params);
  if (!r) return tl::unexpected(std::move(r.error()));
  return rows(r->get());
}

Status PgConnection::exec_plain(const char* sql) {
  if (pipelined_) return pipeline_.plain(sql);
  // Never reconnects inside a transaction: a new session would not hold the work done so far, and
  // later statements would run outside it.
  if (!in_transaction()) session_.reconnect_if_broken();
  Session::Watched watched(session_);
  PgResult r(PQexec(session_.raw(), sql));
  watched.release();
  if (!r || !succeeded(r.get())) return fail(session_.error_of(r.get()).message);
  return {};
}

tl::expected<PgResult, StatementError> PgConnection::guarded_run(std::string_view sql,
                                                                 const DbParams& params) {
  // A caller's own savepoints are not fenced: releasing the fence would release them with it.
  if (!guard_ || !in_transaction() || controls_transaction(sql)) return run(sql, params);
  if (std::string back = pipelined_ ? pipeline_.back_to_last_savepoint() : std::string(); !back.empty()) {
    // Going back to the savepoint just set (or just gone back to) would undo this statement and
    // nothing else: it is the statement's fence. One subtransaction fewer for each row a store
    // writes in a savepoint of its own; the server keeps only 64 of a transaction's in the
    // memory other sessions read.
    auto r = run(sql, params);
    if (!r) (void)exec_plain(back.c_str());
    return r;
  }
  // In PostgreSQL a failed statement aborts the whole transaction until it is rolled back. Going
  // back to this savepoint undoes just the failure, so the caller can carry on. The release
  // follows in both cases, since rolling back to a savepoint leaves it in place.
  if (auto s = exec_plain("SAVEPOINT qv_statement"); !s)
    return tl::unexpected(StatementError{s.error().joined(), ""});
  auto r = run(sql, params);
  if (!r) (void)exec_plain("ROLLBACK TO SAVEPOINT qv_statement");
  (void)exec_plain("RELEASE SAVEPOINT qv_statement");
  return r;
}

tl::expected<PgResult, StatementError> PgConnection::run(std::string_view sql, const DbParams& params) {
  if (pipelined_) return pipeline_.run(sql, params);
  auto found = prepared(sql, params);
  if (!found) return tl::unexpected(std::move(found.error()));
  const Bound b = bind(params);
  Session::Watched watched(session_);
  // The final 0 asks libpq for results in text format.
  PgResult r(PQexecPrepared(session_.raw(), (*found)->second.c_str(), b.count(), b.values.data(),
                            b.lengths.data(), b.formats.data(), 0));
  watched.release();
  if (!r || !succeeded(r.get())) {
    auto e = session_.error_of(r.get());
    // Lets the cache drop an entry the server no longer accepts, so that a later call prepares it
    // anew.
    cache_.forget_if_stale(*found, e);
    return tl::unexpected(std::move(e));
  }
  return r;
}

tl::expected<StatementCache::Entry, StatementError> PgConnection::prepared(std::string_view sql,
                                                                           const DbParams& params) {
  if (!in_transaction()) session_.reconnect_if_broken();
  return cache_.prepare(session_, sql, params);
}

Status PgConnection::stream(std::string_view sql, const DbParams& params, size_t batch,
                            const RowBatchTaker& take) {
  if (const auto& lost = pipeline_.lost(); lost) return fail(Error(*lost));
  // Rows come one by one outside a pipeline: what waits goes first.
  if (auto s = pipeline_.flush(); !s) return s;
  auto found = prepared(sql, params);
  if (!found) return fail(std::move(found.error().message));
  return stream_prepared(session_, cache_, *found, params, batch, take);
}

Status PgConnection::stream_whole(std::string_view sql, const DbParams& params, size_t batch,
                                  const RowBatchTaker& take) {
  // `statement_timeout` bounds a statement's whole run, which here includes the time `take` spends
  // on the batches. It is lifted only outside a transaction, and only when a bound is set.
  const bool lift = !in_transaction() && session_.statement_bound_ms() > 0;
  if (lift) {
    if (auto s = exec_plain("SET statement_timeout = 0"); !s) return s;
  }
  auto s = stream(sql, params, batch, take);
  // Runs after a failed stream as well, so an error does not leave the session unbounded.
  if (lift && !broken()) {
    const std::string back = fmt::format("SET statement_timeout = {}", session_.statement_bound_ms());
    if (!exec_plain(back.c_str())) session_.mark_for_reset();  // never kept unbounded
  }
  return s;
}

// The order matters: a stopped lock refuses before any reconnect is tried, and the lock is checked
// last, on a connection known to be open.
Status PgConnection::writable() {
  if (const auto& stopped = lock_.stopped(); stopped) return fail(Error(*stopped));
  if (!session_.reconnect_if_broken()) {
    return fail("the connection to the database was lost: {}", session_.reconnect_error());
  }
  return lock_.ensure_held();
}

Result<std::unique_ptr<PgConnection>> connect(const Target& target, bool read_only) {
  auto conn = open_connection(target);
  if (!conn) return fail(std::move(conn.error()));
  auto out = std::make_unique<PgConnection>(*conn, read_only);
  // If configuring fails, `out` is destroyed on return, so the caller never gets a half-configured
  // connection.
  if (auto s = out->configure(); !s) return fail(std::move(s.error()).context("configure the connection"));
  return out;
}

}  // namespace qv::memory::pg
