#include "memory/sqlite_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/run_blocking.hpp"

namespace qv::memory {
namespace {

namespace asio = boost::asio;

class SqliteConnection final : public DbConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  Result<uint64_t> execute(std::string_view sql, const DbParams& params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return fail(std::move(stmt.error()));
    while (true) {
      int rc = sqlite3_step(*stmt);
      if (rc == SQLITE_ROW) continue;
      if (rc == SQLITE_DONE) break;
      return step_error(*stmt);
    }
    sqlite3_reset(*stmt);
    return static_cast<uint64_t>(sqlite3_changes64(db_));
  }

  Result<DbRows> query(std::string_view sql, const DbParams& params) override {
    auto prepared = prepare(sql, params);
    if (!prepared) return fail(std::move(prepared.error()));
    sqlite3_stmt* stmt = *prepared;
    DbRows rows;
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return step_error(stmt);
      DbRow row;
      int n = sqlite3_column_count(stmt);
      row.cells.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) row.cells.push_back(column(stmt, i));
      rows.push_back(std::move(row));
    }
    sqlite3_reset(stmt);
    return rows;
  }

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
  tl::unexpected<Error> step_error(sqlite3_stmt* stmt) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(stmt);
    return fail(std::move(msg));
  }

  // Statements are prepared once per connection and reused; the cache is small in practice
  // because stores use a fixed set of statement texts.
  Result<sqlite3_stmt*> prepare(std::string_view sql, const DbParams& params) {
    std::string key(sql);
    sqlite3_stmt* stmt = nullptr;
    if (auto it = cache_.find(key); it != cache_.end()) {
      stmt = it->second;
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    } else {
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
      cache_.emplace(std::move(key), stmt);
    }
    int count = sqlite3_bind_parameter_count(stmt);
    if (static_cast<size_t>(count) != params.size()) {
      return fail("statement has {} parameters but {} were given", count, params.size());
    }
    for (size_t i = 0; i < params.size(); ++i) {
      // "$N" names the N-th value wherever it appears, as a server dialect reads it.
      std::string name = "$" + std::to_string(i + 1);
      int index = sqlite3_bind_parameter_index(stmt, name.c_str());
      if (index == 0) index = static_cast<int>(i + 1);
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
    return stmt;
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

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

struct Shared {
  std::mutex mutex;  // one caller of the connection at a time: the single writer
  std::unique_ptr<SqliteConnection> conn;
};


Status run_in_transaction(SqliteConnection& conn, const std::function<Status(DbConnection&)>& work) {
  if (auto s = conn.exec_plain("BEGIN IMMEDIATE"); !s) return s;
  Status outcome;
  try {
    outcome = work(conn);
  } catch (const std::exception& e) {
    outcome = fail("transaction aborted: {}", e.what());
  }
  if (!outcome) {
    (void)conn.exec_plain("ROLLBACK");
    return outcome;
  }
  if (auto s = conn.exec_plain("COMMIT"); !s) {
    (void)conn.exec_plain("ROLLBACK");
    return s;
  }
  return {};
}

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(std::unique_ptr<SqliteConnection> conn, asio::thread_pool& pool)
      : shared_(std::make_shared<Shared>()), pool_(pool) {
    shared_->conn = std::move(conn);
  }

  std::string_view backend() const override { return kSqliteBackend; }

  asio::awaitable<Result<uint64_t>> execute(std::string sql, DbParams params) override {
    return run_blocking(
        pool_, [shared = shared_, sql = std::move(sql), params = std::move(params)]() -> Result<uint64_t> {
          std::lock_guard lock(shared->mutex);
          return shared->conn->execute(sql, params);
        });
  }

  asio::awaitable<Result<DbRows>> query(std::string sql, DbParams params) override {
    return run_blocking(
        pool_, [shared = shared_, sql = std::move(sql), params = std::move(params)]() -> Result<DbRows> {
          std::lock_guard lock(shared->mutex);
          return shared->conn->query(sql, params);
        });
  }

  asio::awaitable<Status> transaction(std::function<Status(DbConnection&)> work) override {
    return run_blocking(pool_, [shared = shared_, work = std::move(work)]() -> Status {
      std::lock_guard lock(shared->mutex);
      return run_in_transaction(*shared->conn, work);
    });
  }

  asio::awaitable<Status> with_connection(std::function<Status(DbConnection&)> work) override {
    return run_blocking(pool_, [shared = shared_, work = std::move(work)]() -> Status {
      std::lock_guard lock(shared->mutex);
      try {
        return work(*shared->conn);
      } catch (const std::exception& e) {
        return fail("database work aborted: {}", e.what());
      }
    });
  }

 private:
  // The work holds `shared_` itself, so a statement still queued when the handle goes is safe.
  std::shared_ptr<Shared> shared_;
  asio::thread_pool& pool_;
};

}  // namespace

Result<std::shared_ptr<Database>> open_sqlite_database(const std::optional<std::filesystem::path>& file,
                                                       asio::thread_pool& pool) {
  std::string target = file ? file->string() : std::string(":memory:");
  if (file) {
    // Create the file private before SQLite does, so the rows are never readable by others.
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open database file {}: {}", target, std::strerror(errno));
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(target.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return fail("open database {}: {}", target, msg);
  }
  auto conn = std::make_unique<SqliteConnection>(db);
  sqlite3_busy_timeout(db, 5000);
  // WAL keeps readers off the writer's back; FULL sync makes every commit survive a power cut,
  // since the database is the system of record.
  const char* pragmas = file ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                             : "PRAGMA foreign_keys=ON;";
  if (auto s = conn->exec_plain(pragmas); !s) {
    return fail(std::move(s.error()).context(fmt::format("configure database {}", target)));
  }
  return std::shared_ptr<Database>(std::make_shared<SqliteDatabase>(std::move(conn), pool));
}

}  // namespace qv::memory
