#include "memory/sqlite_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "memory/row_stream.hpp"
#include "memory/sqlite_holder_lock.hpp"
#include "memory/write_queue.hpp"

namespace qv::memory {
namespace {

namespace asio = boost::asio;
class SqliteConnection;
using Writer = detail::Writer<SqliteConnection>;
using WriteJob = detail::WriteJob<SqliteConnection>;
using WriteQueue = detail::WriteQueue<SqliteConnection>;

// How long a read may run on the thread that asked for it before it is handed to the pool instead.
constexpr auto kQuickReadBudget = std::chrono::microseconds(500);
constexpr int kBusyTimeoutMs = 5000;

class SqliteConnection final : public DbConnection {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr const char* kBegin = "BEGIN IMMEDIATE";

  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    for (auto& [sql, statement] : cache_) sqlite3_finalize(statement.stmt);
    sqlite3_close_v2(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  Result<uint64_t> execute(std::string_view sql, const DbParams& params) override {
    auto statement = prepare(sql, params);
    if (!statement) return fail(std::move(statement.error()));
    sqlite3_stmt* stmt = (*statement)->stmt;
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) continue;
      if (rc == SQLITE_DONE) break;
      return step_error(stmt);
    }
    finish(stmt);
    return static_cast<uint64_t>(sqlite3_changes64(db_));
  }

  Result<DbRows> query(std::string_view sql, const DbParams& params) override {
    auto statement = prepare(sql, params);
    if (!statement) return fail(std::move(statement.error()));
    return rows(**statement);
  }

  Status query_batches(std::string_view sql, const DbParams& params, size_t batch,
                       const RowBatchTaker& take) {
    auto statement = prepare(sql, params);
    if (!statement) return fail(std::move(statement.error()));
    sqlite3_stmt* stmt = (*statement)->stmt;
    // Every batch is read into the same rows, whose texts keep their room: no allocation per row.
    DbRows held(std::max<size_t>(batch, 1));
    const auto n = static_cast<size_t>(sqlite3_column_count(stmt));
    size_t filled = 0;
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return step_error(stmt);
      DbRow& row = held[filled++];
      row.cells.resize(n);
      for (size_t i = 0; i < n; ++i) assign_column(stmt, static_cast<int>(i), row.cells[i]);
      if (filled == held.size()) {
        filled = 0;
        if (auto s = take(std::span<DbRow>(held)); !s) {
          finish(stmt);
          return s;
        }
      }
    }
    finish(stmt);
    if (filled > 0) return take(std::span<DbRow>(held.data(), filled));
    return {};
  }

  // How a read tried by `read_if_read_only` ended.
  enum class ReadRun {
    Done,    // `out` holds the rows or the statement's error
    Writes,  // the statement would change something; it was not run
    GaveUp,  // the deadline passed or a lock was held; nothing of it is kept, it can be run again
  };

  // Runs `sql` when it changes nothing. With a deadline the read gives up instead of waiting for a
  // lock or running past it, and does not start at all when its last run on this connection took
  // longer than the budget; without one it runs to the end and records whether it did.
  ReadRun read_if_read_only(std::string_view sql, const DbParams& params,
                            std::optional<Clock::time_point> deadline, Result<DbRows>& out) {
    auto statement = prepare(sql, params);
    if (!statement) {
      out = fail(std::move(statement.error()));
      return ReadRun::Done;
    }
    Statement& st = **statement;
    if (!sqlite3_stmt_readonly(st.stmt)) return ReadRun::Writes;
    if (!deadline) {
      const auto started = Clock::now();
      out = rows(st);
      st.slow = Clock::now() - started > kQuickReadBudget;
      return ReadRun::Done;
    }
    if (st.slow) return ReadRun::GaveUp;
    deadline_ = *deadline;
    sqlite3_busy_timeout(db_, 0);
    sqlite3_progress_handler(db_, 500, &past_deadline, this);
    out = rows(st);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (!out) {
      const int code = sqlite3_errcode(db_);
      if (code == SQLITE_INTERRUPT || code == SQLITE_BUSY || code == SQLITE_LOCKED) {
        st.slow = code == SQLITE_INTERRUPT;
        return ReadRun::GaveUp;
      }
    }
    return ReadRun::Done;
  }

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // A statement here waits only for the local disk and for the busy timeout: nothing to relax.
  void relax_bounds(bool) {}

  Status exec_plain(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return fail(std::move(msg));
    }
    return {};
  }

 private:
  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    std::vector<int> slots;  // the statement's parameter index of each value, in the order given
    size_t last_rows = 0;    // rows of the last run: room made for as many next time
    bool slow = false;       // the last full run took longer than a quick read may
  };

  // Lets the statement cache be searched with the caller's text, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Ends a run of a cached statement: reset, and its values let go, so that a large one (a whole
  // snapshot's text) does not stay copied inside the statement until its next run.
  static void finish(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  static int past_deadline(void* self) {
    return Clock::now() > static_cast<SqliteConnection*>(self)->deadline_ ? 1 : 0;
  }

  Result<DbRows> rows(Statement& st) {
    sqlite3_stmt* stmt = st.stmt;
    DbRows out;
    out.reserve(st.last_rows);
    const auto n = static_cast<size_t>(sqlite3_column_count(stmt));
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return step_error(stmt);
      DbRow& row = out.emplace_back();
      row.cells.reserve(n);
      for (size_t i = 0; i < n; ++i) row.cells.push_back(column(stmt, static_cast<int>(i)));
    }
    finish(stmt);
    st.last_rows = out.size();
    return out;
  }

  tl::unexpected<Error> step_error(sqlite3_stmt* stmt) {
    std::string msg = sqlite3_errmsg(db_);
    finish(stmt);
    return fail(std::move(msg));
  }

  // Statements are prepared once per connection and reused; the cache is small in practice
  // because stores use a fixed set of statement texts.
  Result<Statement*> prepare(std::string_view sql, const DbParams& params) {
    Statement* st = nullptr;
    if (auto it = cache_.find(sql); it != cache_.end()) {
      st = &it->second;
      sqlite3_reset(st->stmt);
      sqlite3_clear_bindings(st->stmt);
    } else {
      std::string key(sql);
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                             &tail) != SQLITE_OK) {
        return fail(sqlite3_errmsg(db_));
      }
      if (!stmt) return fail("empty statement");
      for (; tail && *tail; ++tail) {
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
          sqlite3_finalize(stmt);
          return fail("one statement per call");
        }
      }
      Statement fresh;
      fresh.stmt = stmt;
      const int count = sqlite3_bind_parameter_count(stmt);
      for (int i = 1; i <= count; ++i) {
        // "$N" names the N-th value wherever it appears, as a server dialect reads it.
        const std::string name = "$" + std::to_string(i);
        const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
        fresh.slots.push_back(index == 0 ? i : index);
      }
      st = &cache_.emplace(std::move(key), std::move(fresh)).first->second;
    }
    sqlite3_stmt* stmt = st->stmt;
    if (st->slots.size() != params.size()) {
      return fail("statement has {} parameters but {} were given", st->slots.size(), params.size());
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const int index = st->slots[i];
      int rc = std::visit(
          [&](const auto& v) -> int {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              return sqlite3_bind_null(stmt, index);
            } else if constexpr (std::is_same_v<V, int64_t>) {
              return sqlite3_bind_int64(stmt, index, v);
            } else if constexpr (std::is_same_v<V, double>) {
              return sqlite3_bind_double(stmt, index, v);
            } else if constexpr (std::is_same_v<V, std::string>) {
              return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
              return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    }
    return st;
  }

  static DbValue column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
        Blob b;
        b.bytes.assign(p, p + sqlite3_column_bytes(stmt, i));
        return b;
      }
      default:
        return std::monostate{};
    }
  }

  static void assign_column(sqlite3_stmt* stmt, int i, DbValue& cell) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_TEXT:
        assign_text(cell, std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                           static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        return;
      case SQLITE_BLOB:
        assign_blob(cell, static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i)),
                    static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        return;
      default:
        cell = column(stmt, i);
    }
  }

  sqlite3* db_;
  std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> cache_;
  Clock::time_point deadline_{};
};

Result<std::unique_ptr<SqliteConnection>> open_connection(const std::string& target, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(target.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return fail("open database {}: {}", target, msg);
  }
  auto conn = std::make_unique<SqliteConnection>(db);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Temporary files (the journals of statements and savepoints inside a transaction, the tables a
  // query builds for itself) would otherwise be files in the system's temporary folder: each
  // transaction of many savepoints writes them out, for data that never outlives it.
  if (auto s = conn->exec_plain("PRAGMA temp_store=MEMORY;"); !s) {
    return fail("configure database {}: {}", target, s.error().joined());
  }
  return conn;
}

// Read connections beside the writer, opened when every open one is busy and kept up to a bound.
class ReadConnections {
 public:
  ReadConnections(std::string file, size_t keep) : file_(std::move(file)), keep_(keep) {}

  Result<std::unique_ptr<SqliteConnection>> take() {
    if (auto conn = take_idle()) return conn;
    return open_reader(file_);
  }

  // An open connection nobody is using, or none; never opens one.
  std::unique_ptr<SqliteConnection> take_idle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
  }

  void give_back(std::unique_ptr<SqliteConnection> conn) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) idle_.push_back(std::move(conn));
  }

 private:
  static Result<std::unique_ptr<SqliteConnection>> open_reader(const std::string& file) {
    auto conn = open_connection(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return conn;
    // A reader that writes would be a second writer; statements that write never reach it, and
    // this keeps it so.
    if (auto s = (*conn)->exec_plain("PRAGMA query_only=ON;"); !s) return fail(std::move(s.error()));
    return conn;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_;
  const std::string file_;
  const size_t keep_;
};

class SqliteDatabase final : public detail::QueuedDatabase<SqliteConnection>, public detail::StreamedReads {
 public:
  SqliteDatabase(std::shared_ptr<WriteQueue> writes, std::shared_ptr<ReadConnections> readers,
                 asio::thread_pool& read_pool, std::optional<std::filesystem::path> file)
      : QueuedDatabase(std::move(writes)),
        readers_(std::move(readers)),
        read_pool_(read_pool),
        file_(std::move(file)) {}

  asio::awaitable<Result<std::optional<DatabaseHolder>>> hold(DatabaseHolder me) override {
    if (!file_) co_return std::optional<DatabaseHolder>{};  // in memory: nobody else can open it
    Result<std::optional<DatabaseHolder>> taken = std::optional<DatabaseHolder>{};
    {
      std::lock_guard lock(hold_mutex_);
      if (held_.get() >= 0) co_return std::optional<DatabaseHolder>{};
      taken = detail::lock_database_file(*file_, file_->parent_path() / kSqliteLockFileName, me, held_);
    }
    if (!taken) co_return taken;
    if (*taken) {
      // The side file removed by hand: the holder's own row still names it.
      if ((*taken)->host.empty() && (*taken)->pid == 0) {
        if (auto row = co_await query(std::string(detail::kSqliteReadHolder), DbParams{});
            row && row->size() == 1) {
          const DbRow& r = row->front();
          if (r.text(0)) (*taken)->host = *r.text(0);
          (*taken)->pid = r.integer(1).value_or(0);
          if (r.text(2)) (*taken)->since = *r.text(2);
        }
      }
      co_return taken;
    }
    DbParams holder_row;
    holder_row.emplace_back(me.host);
    holder_row.emplace_back(me.pid);
    holder_row.emplace_back(me.since);
    DbParams none;
    auto made = co_await execute(std::string(detail::kSqliteHolderTable), std::move(none));
    if (made) made = co_await execute(std::string(detail::kSqliteWriteHolder), std::move(holder_row));
    if (!made) co_return fail(std::move(made.error()).context("record the database's holder"));
    co_return std::optional<DatabaseHolder>{};
  }

  std::string_view backend() const override { return kSqliteBackend; }

  asio::awaitable<Result<uint64_t>> execute(std::string sql, DbParams params) override {
    return submit(WriteJob::Kind::Grouped, [sql = std::move(sql), params = std::move(params)](Writer& w) {
      return w.conn->execute(sql, params);
    });
  }

  asio::awaitable<Result<DbRows>> query(std::string sql, DbParams params) override {
    if (readers_ && !setting_up()) {
      // Most reads take less time than handing them to the pool and the answer back would, so one
      // is first tried right here, bounded: a read that runs long or meets a lock gives up, keeping
      // nothing, and goes to the pool. Here only an idle connection is used, never a new one opened.
      using ReadRun = SqliteConnection::ReadRun;
      auto run = ReadRun::GaveUp;
      if (auto conn = readers_->take_idle()) {
        Result<DbRows> rows;
        run = conn->read_if_read_only(sql, params, SqliteConnection::Clock::now() + kQuickReadBudget, rows);
        readers_->give_back(std::move(conn));
        if (run == ReadRun::Done) co_return rows;
      }
      if (run == ReadRun::GaveUp) {
        auto read = [readers = readers_, sql = &sql, params = &params]() -> Result<std::optional<DbRows>> {
          auto conn = readers->take();
          if (!conn) return fail(std::move(conn.error()).context("open a read connection"));
          Result<DbRows> rows;
          const auto run = (*conn)->read_if_read_only(*sql, *params, std::nullopt, rows);
          readers->give_back(std::move(*conn));
          if (run == ReadRun::Writes) return std::optional<DbRows>{};
          if (!rows) return fail(std::move(rows.error()));
          return std::optional<DbRows>(std::move(*rows));
        };
        auto rows = co_await run_blocking(read_pool_, std::move(read));
        if (!rows) co_return fail(std::move(rows.error()));
        if (*rows) co_return std::move(**rows);
      }
    }
    auto write = [sql = std::move(sql), params = std::move(params)](Writer& w) {
      return w.conn->query(sql, params);
    };
    co_return co_await submit(WriteJob::Kind::Grouped, std::move(write));
  }

  asio::awaitable<Status> query_batches(std::string sql, DbParams params, size_t batch,
                                        RowBatchTaker take) override {
    if (readers_ && !setting_up()) {
      // Read connections refuse to write (query_only), so a statement that would is an error here.
      auto read = [sql = &sql, params = &params, batch, take = &take](SqliteConnection& conn) {
        return conn.query_batches(*sql, *params, batch, *take);
      };
      co_return co_await detail::on_read_connection(readers_, read_pool_, std::move(read));
    }
    auto on_writer = [sql = std::move(sql), params = std::move(params), batch, take = std::move(take)](
                         Writer& w) { return w.conn->query_batches(sql, params, batch, take); };
    co_return co_await submit(WriteJob::Kind::Grouped, std::move(on_writer));
  }

  asio::awaitable<Status> transaction(std::function<Status(DbConnection&)> work) override {
    return submit(WriteJob::Kind::Grouped, [work = std::move(work)](Writer& w) { return work(*w.conn); });
  }

  // A commit here is a local file's flush, bounded by the disk; the database server's writer keeps
  // every transaction on its own thread, since a lost server can hold a statement for seconds.
  asio::awaitable<Status> short_transaction(std::function<Status(DbConnection&)> work) override {
    return submit_short([work = std::move(work)](Writer& w) { return work(*w.conn); });
  }

  asio::awaitable<Status> with_connection(std::function<Status(DbConnection&)> work) override {
    return submit(WriteJob::Kind::Alone, [work = std::move(work)](Writer& w) { return work(*w.conn); });
  }

 private:
  std::shared_ptr<ReadConnections> readers_;  // none for an in-memory database
  asio::thread_pool& read_pool_;
  const std::optional<std::filesystem::path> file_;  // none in memory
  std::mutex hold_mutex_;
  FileDescriptor held_;  // the database file, its holder byte locked, while this handle holds it
};

}  // namespace

Result<std::shared_ptr<Database>> open_sqlite_database(const std::optional<std::filesystem::path>& file,
                                                       DatabaseThreads threads) {
  std::string target = file ? file->string() : std::string(":memory:");
  if (file) {
    // Create the file private before SQLite does, so the rows are never readable by others.
    FileDescriptor fd(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
      // SQLite syncs the folder for the journal files it makes, not for the database file: without
      // this a power cut could take a new database, every commit in its journal with it.
      if (auto synced = sync_file_and_folder(fd.get(), *file); !synced) {
        return fail(synced.error().error().context(fmt::format("make database file {} durable", target)));
      }
    } else if (errno != EEXIST) {
      return fail("open database file {}: {}", target, std::strerror(errno));
    }
  }
  auto conn = open_connection(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(std::move(conn.error()));
  // WAL lets readers run beside the writer; FULL sync makes every commit survive a power cut, since
  // the database is the system of record.
  const char* pragmas = file ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                             : "PRAGMA foreign_keys=ON;";
  if (auto s = (*conn)->exec_plain(pragmas); !s) {
    return fail(std::move(s.error()).context(fmt::format("configure database {}", target)));
  }
  auto writes = std::make_shared<WriteQueue>(std::move(*conn), threads.writes);
  // A private in-memory database is one connection: nothing else could read it.
  // Twice the pool's connections are kept: reads tried where they are asked hold some beside those
  // the pool's threads hold, and a connection closed only to be opened again is wasted work.
  const size_t keep = std::max<size_t>(threads.readers, 1) * 2;
  auto readers = file ? std::make_shared<ReadConnections>(target, keep) : nullptr;
  return std::shared_ptr<Database>(
      std::make_shared<SqliteDatabase>(std::move(writes), std::move(readers), threads.reads, file));
}

}  // namespace qv::memory
