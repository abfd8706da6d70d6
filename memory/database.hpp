#pragma once
// The gateway's one database connection. Every store of the process shares one `Database` handle;
// stores speak portable SQL with `$1`, `$2` … placeholders and bound values only, never values
// spliced into the statement text, so a server backend can be added without touching them.
//
// Calls are asynchronous: the statement runs on a blocking pool and the calling coroutine resumes on
// its own executor. One writer connection makes every change; reads that change nothing run beside it
// on read connections and never wait for it. Writes that arrive while a commit is being made are
// committed together in the next transaction, each isolated from its neighbours, and every caller is
// answered once the transaction holding its change is durable.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::memory {

struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// A bound parameter or a result cell. monostate is SQL NULL.
using DbValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;
using DbParams = std::vector<DbValue>;

// The text, or SQL NULL when there is none.
DbValue text_or_null(const std::optional<std::string>& text);

// One result row, cells in the order of the statement's columns.
struct DbRow {
  std::vector<DbValue> cells;

  bool is_null(size_t i) const;
  // The cell when it holds text (or a blob, read as bytes of text); nullptr otherwise.
  const std::string* text(size_t i) const;
  std::optional<int64_t> integer(size_t i) const;
  // The cell when it holds a blob; nullptr otherwise.
  const Blob* blob(size_t i) const;
};
using DbRows = std::vector<DbRow>;

// The text of cell `i` when it holds stored JSON content, or "{}" when it holds none. A reference to
// the row's own text, so that content is read where it lies instead of copied first.
const std::string& content_text(const DbRow& row, size_t i);

// One statement of `DbConnection::execute_each`.
struct DbStatement {
  std::string sql;
  DbParams params;
};

// Synchronous access to the connection, handed to work that runs on the blocking pool.
class DbConnection {
 public:
  virtual ~DbConnection();
  // Runs one statement; returns the number of rows it changed.
  virtual Result<uint64_t> execute(std::string_view sql, const DbParams& params = {}) = 0;
  // Runs one statement and returns every row it yields.
  virtual Result<DbRows> query(std::string_view sql, const DbParams& params = {}) = 0;
  // Inside a transaction: runs the statements in order, each in a savepoint of its own, so that
  // one that fails undoes only itself and the others go on. Answers each statement's outcome as
  // `execute` would (the rows it changed, or its own error), in the statements' order. An error of
  // the whole (a savepoint that could not be set or gone back to, a connection lost) means the
  // transaction cannot go on: no outcome is answered, and the caller fails its transaction. A
  // server backend sends them together, one round trip for all of them, and goes one statement at
  // a time only after one failed.
  virtual Result<std::vector<Result<uint64_t>>> execute_each(const std::vector<DbStatement>& statements);
};

// What a failed statement or commit means, in words for the person told their change was not saved:
// "no space left on the disk", "the data folder cannot be written to", "the database server does not
// answer", "the database is busy", "another gateway holds the database", "another session of the
// database server holds a lock on its table", or else `otherwise`.
std::string_view failure_cause(std::string_view error,
                               std::string_view otherwise = "the database refused the change");

// The process that holds a database for its writes (see `Database::hold`).
struct DatabaseHolder {
  std::string host;
  int64_t pid = 0;
  std::string since;  // when it took the database, RFC 3339
  // How it holds it, for a message to the process refused: the lock file, or the server's lock.
  std::string lock{};
  bool operator==(const DatabaseHolder& o) const {
    return host == o.host && pid == o.pid && since == o.since;
  }
};

// "host <host>, pid <pid>, since <since>", or that the holder did not say who it is.
std::string describe_holder(const DatabaseHolder& holder);

// Where a handle's hold on its database stands (see `Database::keep_hold`).
struct HoldState {
  enum class Kind {
    Held,       // this handle holds the database now
    Regaining,  // the connection is lost or the lock not yet taken back; no other process has it
    Lost,       // another process took the database: this handle writes nothing more
  };
  Kind kind = Kind::Held;
  std::optional<DatabaseHolder> holder{};  // Lost: who holds it instead, when known
  bool free = false;                       // Lost: nobody holds the lock now
  std::string why{};                       // Regaining, Lost: in words
};

class Database {
 public:
  virtual ~Database();

  // A short lower-case name of the engine, e.g. "sqlite".
  virtual std::string_view backend() const = 0;

  // Runs one statement on the writer; answered once its change is durable. A statement that fails
  // changes nothing and fails no other caller's statement.
  virtual boost::asio::awaitable<Result<uint64_t>> execute(std::string sql, DbParams params = {}) = 0;
  // Runs one statement and returns its rows: on a read connection when it changes nothing (it sees
  // every change already answered), else on the writer as `execute` does. A read is first tried on
  // the asking thread, for a fraction of a millisecond at most; one that runs longer or meets a lock
  // is abandoned there and run on the read threads.
  virtual boost::asio::awaitable<Result<DbRows>> query(std::string sql, DbParams params = {}) = 0;

  // Runs `work` on the writer with all-or-nothing effect: kept when `work` succeeds and answered once
  // durable; undone when it fails (its error is returned) or throws. No reader sees a part of it.
  // `work` must not await anything.
  virtual boost::asio::awaitable<Status> transaction(std::function<Status(DbConnection&)> work) = 0;

  // As `transaction`, for work of a few statements whose caller waits for it: run on the asking
  // thread when the writer is idle, which spares handing it to the writer's thread and the answer
  // back; queued as `transaction` is when the writer is busy.
  virtual boost::asio::awaitable<Status> short_transaction(std::function<Status(DbConnection&)> work);

  // Runs `work` holding the writer alone, outside any transaction: each statement commits on its own.
  // For statements that cannot run inside a transaction (VACUUM INTO).
  virtual boost::asio::awaitable<Status> with_connection(std::function<Status(DbConnection&)> work) = 0;

  // Start-up: between `begin_setup` and `end_setup` every change, of any caller, goes into one open
  // transaction and is answered as soon as it has run, not yet durable; queries go to the writer so
  // that they see those changes. `end_setup` commits them with one flush and answers whether that
  // commit (and everything before it) held. For defining schemas before the database is in use: a
  // crash in between loses the whole setup, never a part of it. A backend without the notion makes
  // both no-ops.
  virtual boost::asio::awaitable<Status> begin_setup();
  virtual boost::asio::awaitable<Status> end_setup();

  // Takes the database for the writes of this handle alone, as `me`, for as long as the handle
  // lives: two processes writing one database from their own copies of the world would each undo
  // the other's changes. Answers nothing when this handle holds it now, or the holder when another
  // process does (nothing is taken then). Before `begin_setup`, and before anything is written.
  //  - SQLite: a lock on the database file itself, held for the handle's life; `me` in the side
  //    file gateway.lock (a description only: removing it frees nothing) and in `gateway_holder`.
  //  - PostgreSQL: a session lock of the server's, held by the writer's session, on a key made from
  //    the database and the schema its tables are in, and `me` in the table `gateway_holder`. After
  //    the writer's connection is lost and opened again the lock is taken again before any write;
  //    if another process took it meanwhile, this handle refuses every write from then on. A holder
  //    whose row names a process of this host that is gone has its session ended, and the lock is
  //    taken; one that may still live (another host's, or this host's and running) is waited for a
  //    moment when the lock is free, as it may be taking it back after a loss of its own.
  //  - In memory: nothing to share; always taken.
  virtual boost::asio::awaitable<Result<std::optional<DatabaseHolder>>> hold(DatabaseHolder me);

  // Checks, now, that this handle still holds what `hold` took, as a gateway does every moment it
  // serves rather than at its next write. On PostgreSQL the writer's session is asked (one round
  // trip); a connection found lost is opened again and the lock taken again at once. Only between
  // transactions; answered after the writes queued before it.
  virtual boost::asio::awaitable<Result<HoldState>> keep_hold();

  // Commits answered as not known (`commit_outcome_unknown`) are looked up again each time the
  // connection is opened anew; `listener` hears each outcome learned then (on the writer's thread:
  // it must only schedule work), with whether the server kept it and how many remain unknown. Set
  // once, before the handle is in use. A backend that always knows its outcome never calls it.
  using OutcomeListener = std::function<void(bool kept, size_t still_unknown)>;
  virtual void on_outcome_learned(OutcomeListener listener);
};

// The words a commit's error carries when its outcome is not known (see `commit_outcome_unknown`).
inline constexpr std::string_view kCommitOutcomeUnknown =
    "whether the server kept the transaction is not known";

// Whether a failed commit's error says that the server may have kept it: its answer was lost and
// what became of it could not be learned in time.
bool commit_outcome_unknown(std::string_view error);

// The words a statement's error carries when it waited its bound for a lock that another session of
// the server holds (an operator's `LOCK TABLE`, a long maintenance command) on the table it writes.
inline constexpr std::string_view kLockHeldByAnother = "another session holds a lock on the table";

// Whether a failed statement's or commit's error says so: nothing of it was kept, and writes of
// other tables are not held up by that lock.
bool lock_held_by_another(std::string_view error);

// The threads a database runs its statements on. Both pools must outlive the work handed to them.
struct DatabaseThreads {
  // Reads and writes sharing one pool (tests, tools).
  DatabaseThreads(boost::asio::thread_pool& pool) : reads(pool), writes(pool) {}
  DatabaseThreads(boost::asio::thread_pool& reads, boost::asio::thread_pool& writes, size_t readers)
      : reads(reads), writes(writes), readers(readers) {}

  boost::asio::thread_pool&
      reads;  // queries that change nothing and run long, one read connection per busy thread
  boost::asio::thread_pool& writes;  // the writer's transactions; it uses one thread at a time
  // The read threads' connections kept open between queries; as many again are kept for the short
  // reads answered on the asking thread.
  size_t readers = 2;
};

// ---- locations ----

enum class DatabaseKind { EmbeddedFile, InMemory, Server };

// The scheme as written and the path after it when `url` names the embedded file database
// ("surrealkv://", "rocksdb://" or "file://", any letter case); nothing otherwise.
struct EmbeddedUrlParts {
  std::string scheme;
  std::string path;
};
std::optional<EmbeddedUrlParts> embedded_file_url_parts(std::string_view url);

// In-memory for "memory" and "mem://…" (any case), embedded for the schemes above, else a server.
DatabaseKind database_kind(std::string_view url);

// An embedded URL with a leading "~/" of its path expanded from `home`; any other URL unchanged.
std::string resolve_database_url(std::string_view url, std::string_view home);

// The URL with any "user:password@" removed from its authority, safe to log or show.
std::string redact_url(std::string_view url);

// The root login for a database server: the variables (when set and not blank, trimmed) win over
// the configured values (as written). Both parts are needed; none for in-memory and embedded URLs.
// With nothing configured and neither variable set at all, a server on this machine (the URL holds
// "127.0.0.1" or "localhost") gets `local_fallback`.
struct DbLogin {
  std::string user;
  std::string password;
  bool operator==(const DbLogin&) const = default;
};
std::optional<DbLogin> database_server_login(std::string_view url,
                                             const std::optional<std::string>& configured_user,
                                             const std::optional<std::string>& configured_password,
                                             const char* user_variable, const char* password_variable,
                                             const DbLogin& local_fallback);

// Opens the database `url` names (already resolved). Embedded: the folder is created (mode 0700,
// parents too) and holds the SQLite file. In-memory: a private database that lives as long as the
// handle. Server URLs ("postgres://", "postgresql://") reach a PostgreSQL server (a login apart:
// `open_database_as`); any other scheme fails naming it. Error texts never carry credentials.
Result<std::shared_ptr<Database>> open_database(std::string_view url, DatabaseThreads threads);

// The file name of the SQLite database inside an embedded folder.
inline constexpr std::string_view kSqliteFileName = "quorvessan.sqlite3";
// The lock file beside it that names the process holding the database (see `Database::hold`).
inline constexpr std::string_view kSqliteLockFileName = "gateway.lock";

// ---- schemas ----

// Sends a store's definition statements in one transaction. A statement that fails is logged as the
// warning "<label> schema warning: <error>" and the others go on; only a failure to reach the
// database at all is returned. Afterwards `schema_version` records `version` for `component`, so a
// later release can migrate from what it finds there; the record, and when it was made, change only
// when the version does.
boost::asio::awaitable<Status> define_schema(Database& db, std::string component, int64_t version,
                                             std::vector<std::string> statements, std::string label);

// The version `define_schema` last recorded for `component`, or nothing.
boost::asio::awaitable<Result<std::optional<int64_t>>> schema_version(Database& db, std::string component);

// ---- helpers stores share ----

// The domain id of a rendered record id: the text after the first colon with backticks trimmed
// from both ends; the whole text when it holds no colon.
std::string record_id_key(std::string_view record_id);

// Little-endian 32-bit floats, the stored form of embeddings.
Blob floats_to_blob(const std::vector<float>& v);
// Fails when the blob's size is not a multiple of four.
Result<std::vector<float>> blob_to_floats(const Blob& b);

}  // namespace qv::memory
