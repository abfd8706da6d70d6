#pragma once
// A connection of the PostgreSQL backend as `DbConnection`: a session (pg_session.hpp) with its
// statement cache (pg_statements.hpp), and for the writer its pipeline (pg_pipeline.hpp), the
// resolution of a commit whose answer was lost (pg_commit_resolution.hpp), its earlier sessions
// (pg_orphans.hpp) and the database's lock (pg_holder_lock.hpp). Internal to the backend; the
// writer's queue (write_queue.hpp) drives it.
//
// Within a caller's transaction (`guard_statements`) each statement runs in a savepoint of its own,
// so that one that fails undoes only itself and the work may go on, as on the file engine; the
// server would otherwise refuse every later statement of the transaction.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "memory/database.hpp"
#include "memory/pg_commit_resolution.hpp"
#include "memory/pg_holder_lock.hpp"
#include "memory/pg_orphans.hpp"
#include "memory/pg_pipeline.hpp"
#include "memory/pg_session.hpp"
#include "memory/pg_statements.hpp"
#include "memory/row_stream.hpp"

namespace qv::memory::pg {

class PgConnection final : public DbConnection {
 public:
  static constexpr const char* kBegin = "BEGIN";

  PgConnection(PGconn* conn, bool read_only);
  // The writer lets the database's lock go cleanly (see `HolderLock::release`).
  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // The writer's lone statements of jobs side by side go to `execute_each` together; a statement
  // that steers the transaction itself stays a job of its own.
  static bool sends_together(std::string_view sql) { return !controls_transaction(sql); }

  Result<uint64_t> execute(std::string_view sql, const DbParams& params) override;
  Result<DbRows> query(std::string_view sql, const DbParams& params) override;
  // On the writer inside its transaction, one pipeline for all (see `Pipeline::execute_each`).
  Result<std::vector<Result<uint64_t>>> execute_each(const std::vector<DbStatement>& statements) override;

  // The rows handed over in batches as they are read; inside a caller's transaction in a fence of
  // their own, outside one without the statement bound (a whole table may take longer than a
  // statement should; the answer watch lets it run while rows keep coming).
  Status query_batches(std::string_view sql, const DbParams& params, size_t batch, const RowBatchTaker& take);
  // One statement as a read: its rows, or the error with the server's code.
  tl::expected<DbRows, StatementError> read(std::string_view sql, const DbParams& params);

  bool in_transaction() const { return pipeline_.in_transaction(); }
  bool broken() const { return session_.broken(); }
  // Whether the answer watch cut the connection (a call waited out its bound).
  bool cut() const { return session_.cut(); }
  Status exec_plain(const char* sql);
  Status configure() { return session_.configure(); }
  void relax_bounds(bool on) { session_.relax_bounds(on); }
  void guard_statements(bool on) { guard_ = on; }
  // Makes this the writer: statements of its transaction wait and go together (see `Pipeline`).
  void pipeline_writes();

  // Takes the database's lock for `me` (see `HolderLock::take`).
  Result<std::optional<DatabaseHolder>> take_hold(const DatabaseHolder& me) { return lock_.take(me); }
  // Where the hold stands now (see `HolderLock::keep`); the commits whose outcome is not known are
  // looked up again on the way.
  Result<HoldState> keep_hold();
  // Told of each commit's outcome learned after it was answered as not known.
  void set_outcome_listener(Database::OutcomeListener listener) {
    commits_.set_listener(std::move(listener));
  }

 private:
  tl::expected<PgResult, StatementError> guarded_run(std::string_view sql, const DbParams& params);
  tl::expected<PgResult, StatementError> run(std::string_view sql, const DbParams& params);
  Status stream(std::string_view sql, const DbParams& params, size_t batch, const RowBatchTaker& take);
  Status stream_whole(std::string_view sql, const DbParams& params, size_t batch, const RowBatchTaker& take);
  tl::expected<StatementCache::Entry, StatementError> prepared(std::string_view sql, const DbParams& params);
  // Whether the writer may start work: its connection open (opened again when it was lost), and,
  // when this process holds the database, the database's lock held by it.
  Status writable();

  Session session_;
  StatementCache cache_;
  Pipeline pipeline_;
  Orphans orphans_;
  CommitResolver commits_;
  HolderLock lock_;
  bool writer_ = false;
  bool pipelined_ = false;
  bool guard_ = false;
};

// Opens a connection to `target` and sets its session up.
Result<std::unique_ptr<PgConnection>> connect(const Target& target, bool read_only);

}  // namespace qv::memory::pg
