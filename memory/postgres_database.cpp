#include "memory/postgres_database.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/run_blocking.hpp"
#include "memory/pg_connection.hpp"
#include "memory/row_stream.hpp"
#include "memory/write_queue.hpp"

namespace qv::memory {
namespace {

namespace asio = boost::asio;
using pg::Clock;
using pg::connect;
using pg::first_word;
using pg::kReadOnlyTransaction;
using pg::PgConnection;
using pg::Target;
using Writer = detail::Writer<PgConnection>;
using WriteJob = detail::WriteJob<PgConnection>;
using WriteQueue = detail::WriteQueue<PgConnection>;

// How many kept read connections found dropped one read goes past before it fails.
constexpr int kReadAgain = 16;

// Read connections, opened when every open one is busy and kept up to a bound.
class ReadConnections {
 public:
  ReadConnections(Target target, size_t keep) : target_(std::move(target)), keep_(keep) {}

  // An open connection: one kept idle (`kept` set), or one opened now.
  Result<std::unique_ptr<PgConnection>> take(bool* kept = nullptr) {
    if (kept) *kept = false;
    {
      std::lock_guard lock(mutex_);
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (conn->broken()) continue;
        if (kept) *kept = true;
        return conn;
      }
      // Within a moment of a failed connect every read fails at once with its error, rather than
      // each taking a thread for as long as a connect may wait.
      if (failed_at_ && Clock::now() - *failed_at_ < pg::kReconnectPause) return fail(Error(failure_));
    }
    auto conn = connect(target_, true);
    std::lock_guard lock(mutex_);
    if (conn) {
      failed_at_.reset();
    } else {
      failed_at_ = Clock::now();
      failure_ = conn.error();
    }
    return conn;
  }

  void give_back(std::unique_ptr<PgConnection> conn) {
    if (conn->broken() || conn->in_transaction()) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) idle_.push_back(std::move(conn));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::optional<Clock::time_point> failed_at_;
  Error failure_;
  const Target target_;
  const size_t keep_;
};

// Whether the statement reads by its first word; anything else goes straight to the writer.
bool reads_by_its_words(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "select" || word == "with" || word == "values";
}

// A value as a connection keyword's value: quoted, with quotes and backslashes escaped.
std::string conninfo_value(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

class PostgresDatabase final : public detail::QueuedDatabase<PgConnection>, public detail::StreamedReads {
 public:
  PostgresDatabase(std::shared_ptr<WriteQueue> writes, std::shared_ptr<ReadConnections> readers,
                   asio::thread_pool& read_pool, Target target)
      : QueuedDatabase(std::move(writes)),
        readers_(std::move(readers)),
        read_pool_(read_pool),
        target_(std::move(target)) {}

  std::optional<PostgresConnectionInfo> connection_info() const {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(target_.url.c_str(), &error);
    if (!options) {
      PQfreemem(error);
      return std::nullopt;
    }
    PostgresConnectionInfo out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (!o->val || !*o->val) continue;
      const std::string_view key = o->keyword;
      if (key == "password") {
        out.password = o->val;
        continue;
      }
      if (key == "user" && target_.login && !target_.login->user.empty()) continue;
      out.conninfo += fmt::format("{}={} ", key, conninfo_value(o->val));
    }
    PQconninfoFree(options);
    if (target_.login) {
      // A login without a user (a password kept elsewhere) goes as the URL's user.
      if (!target_.login->user.empty()) out.conninfo += "user=" + conninfo_value(target_.login->user);
      out.password = target_.login->password;
    }
    return out;
  }

  std::string_view backend() const override { return kPostgresBackend; }

  asio::awaitable<Result<uint64_t>> execute(std::string sql, DbParams params) override {
    return submit(WriteJob::Kind::Grouped, detail::StatementWork{{std::move(sql), std::move(params)}});
  }

  asio::awaitable<Result<DbRows>> query(std::string sql, DbParams params) override {
    if (!setting_up() && reads_by_its_words(sql)) {
      // A read runs on a connection of its own and sees every commit already answered; it never
      // waits for the writer. One that turns out to write is refused there and run on the writer.
      // A kept connection whose session the server dropped while it was idle (a restart) says nothing
      // about the read, which changes nothing: it goes again on the next connection, up to one opened
      // now. One that waited out the answer bound is an answer: the server does not answer.
      auto read = [readers = readers_, sql = &sql, params = &params]() -> Result<std::optional<DbRows>> {
        for (int attempt = 0;; ++attempt) {
          bool kept = false;
          auto conn = readers->take(&kept);
          if (!conn) return fail(std::move(conn.error()).context("open a read connection"));
          auto rows = (*conn)->read(*sql, *params);
          const bool dropped = !rows && kept && (*conn)->broken() && !(*conn)->cut();
          readers->give_back(std::move(*conn));
          if (rows) return std::optional<DbRows>(std::move(*rows));
          if (rows.error().code == kReadOnlyTransaction) return std::optional<DbRows>{};
          if (dropped && attempt < kReadAgain) continue;
          return fail(std::move(rows.error().message));
        }
      };
      auto rows = co_await run_blocking(read_pool_, std::move(read));
      if (!rows) co_return fail(std::move(rows.error()));
      if (*rows) co_return std::move(**rows);
    }
    auto write = [sql = std::move(sql), params = std::move(params)](Writer& w) {
      return w.conn->query(sql, params);
    };
    co_return co_await submit(WriteJob::Kind::Grouped, std::move(write));
  }

  asio::awaitable<Status> query_batches(std::string sql, DbParams params, size_t batch,
                                        RowBatchTaker take) override {
    if (!setting_up()) {
      // Read connections refuse writes (default_transaction_read_only), so a statement that would
      // write is an error here.
      auto read = [sql = &sql, params = &params, batch, take = &take](PgConnection& conn) {
        return conn.query_batches(*sql, *params, batch, *take);
      };
      co_return co_await detail::on_read_connection(readers_, read_pool_, std::move(read));
    }
    auto on_writer = [sql = std::move(sql), params = std::move(params), batch,
                      take = std::move(take)](Writer& w) {
      return guarded(w, [&](DbConnection&) { return w.conn->query_batches(sql, params, batch, take); });
    };
    co_return co_await submit(WriteJob::Kind::Grouped, std::move(on_writer));
  }

  asio::awaitable<Status> transaction(std::function<Status(DbConnection&)> work) override {
    return submit(WriteJob::Kind::Grouped, [work = std::move(work)](Writer& w) { return guarded(w, work); });
  }

  asio::awaitable<Status> with_connection(std::function<Status(DbConnection&)> work) override {
    return submit(WriteJob::Kind::Alone, [work = std::move(work)](Writer& w) { return guarded(w, work); });
  }

  asio::awaitable<Result<std::optional<DatabaseHolder>>> hold(DatabaseHolder me) override {
    return submit(WriteJob::Kind::Control, [me = std::move(me)](Writer& w) { return w.conn->take_hold(me); });
  }

  asio::awaitable<Result<HoldState>> keep_hold() override {
    return submit(WriteJob::Kind::Control, [](Writer& w) { return w.conn->keep_hold(); });
  }

  void on_outcome_learned(OutcomeListener listener) override {
    std::lock_guard lock(outcomes_->mutex);
    outcomes_->listener = std::move(listener);
  }

  // Where the writer tells of outcomes learned late; set by `on_outcome_learned`.
  struct Outcomes {
    std::mutex mutex;
    OutcomeListener listener;
  };
  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();

 private:
  static Status guarded(Writer& w, const std::function<Status(DbConnection&)>& work) {
    w.conn->guard_statements(true);
    struct Off {
      PgConnection& c;
      ~Off() { c.guard_statements(false); }
    } off{*w.conn};
    return work(*w.conn);
  }

  std::shared_ptr<ReadConnections> readers_;
  asio::thread_pool& read_pool_;
  const Target target_;
};

}  // namespace

Result<std::shared_ptr<Database>> open_postgres_database(std::string_view url,
                                                         const std::optional<DbLogin>& login,
                                                         DatabaseThreads threads) {
  Target target{std::string(url), login};
  auto writer = connect(target, false);
  if (!writer) return fail(std::move(writer.error()));
  (*writer)->pipeline_writes();
  PgConnection& writer_conn = **writer;
  auto writes = std::make_shared<WriteQueue>(std::move(*writer), threads.writes);
  const size_t keep = std::max<size_t>(threads.readers, 1) * 2;
  auto readers = std::make_shared<ReadConnections>(target, keep);
  auto db = std::make_shared<PostgresDatabase>(std::move(writes), std::move(readers), threads.reads,
                                               std::move(target));
  writer_conn.set_outcome_listener([outcomes = db->outcomes_](bool kept, size_t still_unknown) {
    std::lock_guard lock(outcomes->mutex);
    if (outcomes->listener) outcomes->listener(kept, still_unknown);
  });
  return std::shared_ptr<Database>(std::move(db));
}

std::optional<PostgresConnectionInfo> postgres_connection_info(const Database& db) {
  const auto* server = dynamic_cast<const PostgresDatabase*>(&db);
  if (!server) return std::nullopt;
  return server->connection_info();
}

}  // namespace qv::memory
