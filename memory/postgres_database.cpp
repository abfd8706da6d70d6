#include "memory/postgres_database.hpp"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "memory/row_stream.hpp"
#include "memory/write_queue.hpp"

namespace qv::memory {
namespace {

namespace asio = boost::asio;
using PgClock = std::chrono::steady_clock;

// The bounds of a call to the server where the operator set none (in the URL, libpq's variables or
// the server's own settings). A server that takes longer than the statement bound to run a
// statement cancels it and says so; one that sends nothing for the answer bound while a call waits
// (a path that went silent, a server that froze) has the connection cut, which the TCP options
// below would only notice on a path that drops packets, and later. Together with the time taken to
// learn what became of a commit cut that way, a caller hears within about fifteen seconds.
constexpr int64_t kStatementBoundMs = 5000;
constexpr auto kAnswerMargin = std::chrono::seconds(2);
constexpr const char* kConnectTimeoutSeconds = "4";
constexpr const char* kKeepaliveIdleSeconds = "4";
constexpr const char* kKeepaliveIntervalSeconds = "2";
constexpr const char* kKeepaliveCount = "2";
constexpr const char* kTcpUserTimeoutMs = "6000";
// After a connect failed, what asks for a connection within this moment fails at once with its
// error: the writes that queued behind a connect that waited out its time-out are answered then,
// instead of each waiting for a connect of its own to fail.
constexpr auto kReconnectPause = std::chrono::milliseconds(250);
// How long after a commit was sent, when its answer was lost, a new connection is still asked what
// became of it: long enough for a server that went down at the commit to come back (a restart, with
// its recovery, takes seconds), since an answer given without the server's word can be wrong either
// way. Counted from the sending, so that a commit that already waited out a silent path's bound is
// not held that long again.
constexpr auto kResolveFor = std::chrono::seconds(10);
// How long a start waits for a lock held by a gateway that is stopping (its session ends a moment
// after the process).
constexpr auto kHoldWait = std::chrono::seconds(3);
// How long an earlier session of this process that the server still runs is given to end.
constexpr auto kOrphanWait = std::chrono::seconds(2);

std::shared_ptr<spdlog::logger> pg_log() {
  static const auto log = qv::logger("quorvessan_world::store");
  return log;
}

// Cuts the connection of a call that has waited for the server's answer longer than its bound
// with nothing arriving: the socket is shut down, so libpq, blocked in its wait, sees the
// connection end and fails the call as a lost connection. Data that arrives while the call waits
// (a long result coming in) moves its deadline on. One thread watches every connection of the
// process; it lives as long as the process.
class AnswerWatch {
 public:
  static AnswerWatch& shared() {
    static AnswerWatch* watch = new AnswerWatch;  // never destroyed: calls may run while the process exits
    return *watch;
  }

  // Watches the socket `fd` for the call about to wait; 0 when it cannot be watched.
  uint64_t arm(int fd, std::chrono::milliseconds bound) {
    if (fd < 0) return 0;
    // A descriptor of its own: libpq may close its descriptor (and another connection reuse the
    // number) while the watch still looks at the socket.
    const int own = ::dup(fd);
    if (own < 0) return 0;
    const auto now = PgClock::now();
    std::lock_guard lock(mutex_);
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
    const uint64_t id = ++counter_;
    entries_.emplace(id, Entry{own, now, bound, now + bound, false});
    if (now + bound < next_wake_) wake_.notify_one();
    return id;
  }

  // Ends the watch of call `id`; whether it cut the connection.
  bool disarm(uint64_t id) {
    if (id == 0) return false;
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    const bool cut = found->second.cut;
    ::close(found->second.fd);
    entries_.erase(found);
    return cut;
  }

 private:
  struct Entry {
    int fd;
    PgClock::time_point armed;
    std::chrono::milliseconds bound;
    PgClock::time_point deadline;
    bool cut;
  };

  AnswerWatch() = default;

  // When data last arrived on the socket, as the kernel counts it; none where it cannot say.
  static std::optional<PgClock::time_point> last_arrival(int fd, PgClock::time_point now) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      const auto now = PgClock::now();
      next_wake_ = PgClock::time_point::max();
      for (auto& [id, e] : entries_) {
        if (e.cut) continue;
        if (e.deadline <= now) {
          if (auto arrived = last_arrival(e.fd, now); arrived && *arrived > e.armed) {
            e.armed = *arrived;
            e.deadline = *arrived + e.bound;
          }
        }
        if (e.deadline <= now) {
          ::shutdown(e.fd, SHUT_RDWR);
          e.cut = true;
          continue;
        }
        next_wake_ = std::min(next_wake_, e.deadline);
      }
      if (next_wake_ == PgClock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next_wake_);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t counter_ = 0;
  bool running_ = false;
  PgClock::time_point next_wake_ = PgClock::time_point::max();
};

// A 64-bit FNV-1a digest: stable from release to release, unlike the server's own hash functions.
int64_t stable_key(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

// Type identifiers of the server's built-in types, as its catalogue fixes them.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// The server's code for a statement that would write on a read-only connection.
constexpr std::string_view kReadOnlyTransaction = "25006";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(const char* message) {
  std::string out = message ? message : "";
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

bool succeeded(const PGresult* r) {
  const auto status = PQresultStatus(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// The failure a result stands for, with the server's error code kept for the caller to tell kinds apart.
struct StatementError {
  std::string message;
  std::string code;
};

// Whether `cell` reads a value of the type as text.
bool is_text_type(Oid type) {
  switch (type) {
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
    case kOidOid:
    case kBoolOid:
    case kNumericOid:
    case kFloat4Oid:
    case kFloat8Oid:
    case kByteaOid:
      return false;
    default:
      return true;
  }
}

DbValue cell(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::monostate{};
  const char* text = PQgetvalue(r, row, col);
  const auto size = static_cast<size_t>(PQgetlength(r, row, col));
  switch (PQftype(r, col)) {
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
    case kOidOid: {
      int64_t v = 0;
      std::from_chars(text, text + size, v);
      return v;
    }
    case kBoolOid:
      return static_cast<int64_t>(size > 0 && text[0] == 't' ? 1 : 0);
    case kNumericOid: {
      // Sums and averages come back as numeric: whole ones read as integers, as the file engine gives them.
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text, text + size, v);
      if (ec == std::errc() && end == text + size) return v;
      return std::strtod(text, nullptr);
    }
    case kFloat4Oid:
    case kFloat8Oid:
      return std::strtod(text, nullptr);
    case kByteaOid: {
      size_t length = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
      Blob b;
      if (raw) b.bytes.assign(raw, raw + length);
      PQfreemem(raw);
      return b;
    }
    default:
      return std::string(text, size);
  }
}

// The first word of a statement, in lower case.
std::string first_word(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  return ascii_lower(sql.substr(i, j - i));
}

bool controls_transaction(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "savepoint" || word == "release" || word == "rollback" || word == "begin" || word == "commit" ||
         word == "start" || word == "end";
}

// What a statement does to the transaction it runs in.
enum class Control {
  None,
  Begin,      // BEGIN, START TRANSACTION
  End,        // COMMIT, END, ROLLBACK, ABORT
  Savepoint,  // SAVEPOINT, RELEASE [SAVEPOINT], ROLLBACK [WORK | TRANSACTION] TO [SAVEPOINT]
};

Control control_of(std::string_view sql) {
  std::vector<std::string> words;
  size_t i = 0;
  while (words.size() < 3) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    if (j == i) break;
    words.push_back(ascii_lower(sql.substr(i, j - i)));
    i = j;
  }
  if (words.empty()) return Control::None;
  const std::string& first = words[0];
  if (first == "savepoint" || first == "release") return Control::Savepoint;
  if (first == "begin" || first == "start") return Control::Begin;
  if (first == "commit" || first == "end" || first == "abort") return Control::End;
  if (first != "rollback") return Control::None;
  size_t next = 1;
  if (next < words.size() && (words[next] == "work" || words[next] == "transaction")) ++next;
  return next < words.size() && words[next] == "to" ? Control::Savepoint : Control::End;
}

// Where the writer's transaction takes its id, for finding out afterwards what became of it.
constexpr const char* kTransactionId = "SELECT txid_current()";

class PgConnection final : public DbConnection {
 public:
  static constexpr const char* kBegin = "BEGIN";

  PgConnection(PGconn* conn, bool read_only) : conn_(conn), read_only_(read_only) {}
  ~PgConnection() override { PQfinish(conn_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

 private:
  // The answer watch over one call that waits for the server (see `AnswerWatch`); a call it cut
  // leaves the connection to be opened again, and its error names the bound.
  class Watched {
   public:
    explicit Watched(PgConnection& c) : c_(c) {
      if (auto bound = c.answer_bound()) id_ = AnswerWatch::shared().arm(PQsocket(c.conn_), *bound);
    }
    ~Watched() { release(); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    void release() {
      if (id_ != 0 && AnswerWatch::shared().disarm(id_)) {
        c_.cut_ = true;
        c_.must_reset_ = true;
      }
      id_ = 0;
    }

   private:
    PgConnection& c_;
    uint64_t id_ = 0;
  };

 public:

  // The writer's lone statements of jobs side by side go to `execute_each` together; a statement
  // that steers the transaction itself stays a job of its own.
  static bool sends_together(std::string_view sql) { return !controls_transaction(sql); }

  Result<uint64_t> execute(std::string_view sql, const DbParams& params) override {
    auto r = guarded_run(sql, params);
    if (!r) return fail(std::move(r.error().message));
    return changed_rows(r->get());
  }

  static uint64_t changed_rows(PGresult* r) {
    const char* changed = PQcmdTuples(r);
    uint64_t n = 0;
    if (changed && *changed) std::from_chars(changed, changed + std::char_traits<char>::length(changed), n);
    return n;
  }

  Result<DbRows> query(std::string_view sql, const DbParams& params) override {
    auto r = guarded_run(sql, params);
    if (!r) return fail(std::move(r.error().message));
    return rows(r->get());
  }

  // On the writer, inside its transaction: every statement with its fence and release, and what
  // waits to be sent before them, in one pipeline. The server skips the rest of a pipeline after a
  // failed statement, so a failure is gone back from and the statements after it go one at a time.
  Result<std::vector<Result<uint64_t>>> execute_each(const std::vector<DbStatement>& statements) override {
    if (!pipelined_ || statements.empty() || !in_transaction()) return DbConnection::execute_each(statements);
    if (lost_) return fail(Error(*lost_));
    constexpr const char* kFence = "SAVEPOINT qv_each";
    constexpr const char* kRelease = "RELEASE SAVEPOINT qv_each";
    // What each result read back answers for, in the order sent.
    enum class Part { Waiting, Fence, Prepare, Statement, Release };
    struct Slot {
      Part part;
      size_t index;  // into `waiting` or `statements`
    };
    std::vector<std::string> waiting = std::exchange(waiting_, {});
    std::vector<Slot> slots;
    slots.reserve(waiting.size() + 4 * statements.size());
    std::vector<std::pair<std::string, std::string>> preparing;  // signature and name, by statement
    preparing.resize(statements.size());

    std::string send_error;
    std::vector<PgResult> results;
    bool reset = false;
    Watched watched(*this);
    if (PQenterPipelineMode(conn_) != 1) {
      send_error = conn_error();
    } else {
      auto send_plain = [&](const char* sql, Part part, size_t index) {
        if (PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) return false;
        slots.push_back({part, index});
        return true;
      };
      bool ok = true;
      for (size_t i = 0; ok && i < waiting.size(); ++i) ok = send_plain(waiting[i].c_str(), Part::Waiting, i);
      std::vector<Oid> types;
      for (size_t i = 0; ok && i < statements.size(); ++i) {
        const DbStatement& st = statements[i];
        if (!(ok = send_plain(kFence, Part::Fence, i))) break;
        std::string key = signature(st.sql, st.params, types);
        std::string name;
        if (auto found = prepared_.find(key); found != prepared_.end()) {
          name = found->second;
        } else {
          // The same statement twice in one pipeline is prepared once.
          for (size_t j = 0; j < i && name.empty(); ++j) {
            if (preparing[j].first == key) name = preparing[j].second;
          }
          if (name.empty()) {
            name = "qv_" + std::to_string(++counter_);
            if (PQsendPrepare(conn_, name.c_str(), st.sql.c_str(), static_cast<int>(st.params.size()), types.data()) !=
                1) {
              ok = false;
              break;
            }
            slots.push_back({Part::Prepare, i});
            preparing[i] = {std::move(key), name};
          }
        }
        const Bound b = bind(st.params);
        if (PQsendQueryPrepared(conn_, name.c_str(), b.count(), b.values.data(), b.lengths.data(), b.formats.data(),
                                0) != 1) {
          ok = false;
          break;
        }
        slots.push_back({Part::Statement, i});
        ok = send_plain(kRelease, Part::Release, i);
      }
      if (!ok) send_error = conn_error();
      results = end_pipeline(slots.size(), send_error, reset, watched);
    }
    watched.release();

    const bool gone = reset || broken();
    for (size_t k = 0; k < slots.size() && k < results.size(); ++k) {
      if (slots[k].part == Part::Waiting) note_waiting(waiting[slots[k].index], results[k].get());
    }
    std::optional<size_t> failed;
    for (size_t k = 0; k < slots.size() && !failed; ++k) {
      if (k >= results.size() || !succeeded(results[k].get())) failed = k;
    }
    if (!gone) {
      // A preparation that held is kept for the statements after it, whatever became of the rest.
      for (size_t k = 0; k < slots.size() && k < results.size() && (!failed || k < *failed); ++k) {
        if (slots[k].part == Part::Prepare) prepared_.insert(std::move(preparing[slots[k].index]));
      }
    }
    auto why_at = [&](size_t k) {
      if (k < results.size()) return error_of(results[k].get()).message;
      return !send_error.empty() ? send_error : conn_error();
    };
    // A failure the statements' own fences cannot undo: what was sent is lost with the transaction,
    // which is refused from here until the writer ends it.
    auto lose = [&](std::string why) -> Result<std::vector<Result<uint64_t>>> {
      if (gone) why = fmt::format("the connection to the database was lost: {}", why);
      lost_ = Error(fmt::format("the transaction was rolled back: {}", why));
      if (!gone) roll_back();
      return fail(Error(*lost_));
    };
    if (gone) return lose(failed ? why_at(*failed) : conn_error());
    if (!failed && slots.size() < waiting.size() + 3 * statements.size()) return lose(why_at(slots.size()));
    // A statement the server would not prepare failed as its own, inside its fence, as one that ran.
    if (failed && slots[*failed].part != Part::Statement && slots[*failed].part != Part::Prepare) {
      const Slot& at = slots[*failed];
      const std::string what = at.part == Part::Waiting   ? waiting[at.index]
                               : at.part == Part::Prepare ? "PREPARE " + statements[at.index].sql
                               : at.part == Part::Fence   ? std::string(kFence)
                                                          : std::string(kRelease);
      return lose(fmt::format("{}: {}", what, why_at(*failed)));
    }

    std::vector<Result<uint64_t>> outcomes;
    outcomes.reserve(statements.size());
    for (size_t k = 0; k < slots.size() && (!failed || k < *failed); ++k) {
      if (slots[k].part == Part::Statement) outcomes.push_back(changed_rows(results[k].get()));
    }
    if (!failed) return outcomes;
    const size_t ran = outcomes.size();
    if (auto& why = results[*failed]; why) {
      if (auto found = prepared_.find(signature_of(statements[ran])); found != prepared_.end()) {
        forget_if_stale(found, error_of(why.get()));
      }
    }
    // The failed statement answers its own error; its fence, still set, takes the transaction back
    // to where it stood before it (the two ride with the next statement sent).
    outcomes.push_back(fail(why_at(*failed)));
    waiting_.emplace_back("ROLLBACK TO SAVEPOINT qv_each");
    waiting_.emplace_back(kRelease);
    const std::vector<DbStatement> rest(statements.begin() + static_cast<std::ptrdiff_t>(ran + 1), statements.end());
    if (rest.empty()) {
      // Nothing left to carry them: they go now, so that the transaction is usable again.
      auto sent = exchange(nullptr);
      if (!sent.last) return fail(std::move(sent.last.error().message));
      return outcomes;
    }
    auto others = DbConnection::execute_each(rest);
    if (!others) return others;
    for (auto& r : *others) outcomes.push_back(std::move(r));
    return outcomes;
  }

  static std::string signature_of(const DbStatement& st) {
    std::vector<Oid> types;
    return signature(st.sql, st.params, types);
  }

  Status query_batches(std::string_view sql, const DbParams& params, size_t batch, const RowBatchTaker& take) {
    // Within a caller's transaction the statement is fenced by a savepoint, as `guarded_run` does.
    if (!guard_ || !in_transaction()) return stream_whole(sql, params, batch, take);
    if (auto s = exec_plain("SAVEPOINT qv_statement"); !s) return s;
    auto s = stream(sql, params, batch, take);
    if (!s) (void)exec_plain("ROLLBACK TO SAVEPOINT qv_statement");
    (void)exec_plain("RELEASE SAVEPOINT qv_statement");
    return s;
  }

  // One statement as a read: its rows, or the error with the server's code.
  tl::expected<DbRows, StatementError> read(std::string_view sql, const DbParams& params) {
    auto r = run(sql, params);
    if (!r) return tl::unexpected(std::move(r.error()));
    return rows(r->get());
  }

  // Counts statements that wait to be sent as already run, and a lost transaction as none.
  bool in_transaction() const {
    if (lost_ || must_reset_) return false;
    if (!waiting_.empty()) return true;
    const auto status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
  }

  bool broken() const { return must_reset_ || PQstatus(conn_) != CONNECTION_OK; }

  Status exec_plain(const char* sql) {
    if (pipelined_) return writer_plain(sql);
    if (!in_transaction()) reconnect_if_broken();
    Watched watched(*this);
    PgResult r(PQexec(conn_, sql));
    watched.release();
    if (!r || !succeeded(r.get())) return fail(error_of(r.get()).message);
    return {};
  }

  // Sets the session up as the gateway uses it: quiet notices; on read connections a refusal of any
  // write (a statement that writes is then run again on the writer instead of becoming a second
  // writer); and the statement bound, unless the operator set one (in the URL's options, libpq's
  // PGOPTIONS, or the server's settings for the role, the database or the server). Set here rather
  // than as connection options, which would replace those the URL gives.
  Status configure() {
    std::string sql = read_only_ ? "SET client_min_messages = warning; SET default_transaction_read_only = on; "
                                 : "SET client_min_messages = warning; ";
    sql += fmt::format(
        "SELECT set_config('statement_timeout', '{}', false) FROM pg_settings WHERE name = 'statement_timeout' AND "
        "source = 'default'; "
        "SELECT s.setting, (extract(epoch FROM a.backend_start) * 1000000)::bigint FROM pg_settings s, "
        "pg_stat_activity a WHERE s.name = 'statement_timeout' AND a.pid = pg_backend_pid()",
        kStatementBoundMs);
    Watched watched(*this);
    PgResult r(PQexec(conn_, sql.c_str()));
    watched.release();
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(error_of(r.get()).message);
    backend_.reset();
    if (PQntuples(r.get()) == 1) {
      const DbValue bound = cell(r.get(), 0, 0);
      const DbValue started = cell(r.get(), 0, 1);
      int64_t ms = 0;
      if (const auto* text = std::get_if<std::string>(&bound)) std::from_chars(text->data(), text->data() + text->size(), ms);
      statement_bound_ms_ = ms;
      if (const auto* micros = std::get_if<int64_t>(&started)) backend_ = Backend{PQbackendPID(conn_), *micros};
    }
    return {};
  }

  // The writer's start-up setup runs without the statement bound: defining a store's tables may
  // index a large table. Between the two calls its statements also wait for the server unwatched.
  void relax_bounds(bool on) { relaxed_ = on; }

  // Within a caller's transaction each statement runs in a savepoint of its own, so that one that
  // fails undoes only itself and the work may go on, as on the file engine; the server would
  // otherwise refuse every later statement of the transaction.
  void guard_statements(bool on) { guard_ = on; }

  // For the writer: the statements whose outcome nobody waits for on the spot (the writer's BEGIN,
  // and savepoints set, released or rolled back to inside its transaction) wait, and go to the
  // server in one pipeline with the next statement whose outcome is awaited. A job's savepoint,
  // the fence around each of its statements and the releases after them then ride along with its
  // statements and the commit, instead of each costing a round trip of its own.
  void pipeline_writes() {
    pipelined_ = true;
    writer_ = true;
  }

 private:
  // One statement the writer sends after those waiting: plain text when `params` is null, else
  // the prepared statement `name`, prepared in the same pipeline when `prepare` says so.
  struct Outgoing {
    std::string_view sql;
    const DbParams* params = nullptr;
    const std::vector<Oid>* types = nullptr;
    std::string name;
    bool prepare = false;
  };

  struct Exchanged {
    // The statement's result (null when only waiting statements were sent), or its error.
    tl::expected<PgResult, StatementError> last = PgResult{};
    bool prepared = false;  // the preparation sent with it held
    bool gone = false;      // the connection was lost on the way
  };

  Status writer_plain(std::string_view sql) {
    switch (control_of(sql)) {
      case Control::Begin:
        // Where the writer starts a transaction it has heard of any loss of the one before.
        lost_.reset();
        if (in_transaction()) break;
        if (auto ready = writable(); !ready) return ready;
        waiting_.emplace_back(sql);
        if (relaxed_) waiting_.emplace_back("SET LOCAL statement_timeout = 0");
        // Taken with the first statement sent, so that it is known before the commit goes.
        waiting_.emplace_back(kTransactionId);
        txid_.reset();
        return {};
      case Control::Savepoint:
        if (lost_) return fail(Error(*lost_));
        if (!in_transaction()) break;
        waiting_.emplace_back(sql);
        return {};
      case Control::End:
        return end_transaction(sql);
      case Control::None:
        break;
    }
    if (lost_) return fail(Error(*lost_));
    if (!in_transaction()) {
      if (auto ready = writable(); !ready) return ready;
    }
    Outgoing plain;
    plain.sql = sql;
    auto r = exchange(&plain);
    if (!r.last) return fail(std::move(r.last.error().message));
    return {};
  }

  Status end_transaction(std::string_view sql) {
    const std::string word = first_word(sql);
    const bool commit = word != "rollback" && word != "abort";
    if (lost_) {
      Error why = std::move(*lost_);
      lost_.reset();
      if (commit) return fail(std::move(why));
      return {};
    }
    Outgoing end;
    end.sql = sql;
    const std::optional<int64_t> txid = std::exchange(txid_, std::nullopt);
    const auto sent = PgClock::now();
    auto r = exchange(&end);
    lost_.reset();  // the transaction ends here, whatever became of it
    if (!r.last) {
      // The commit went, and the connection was lost before its answer came: the server may have
      // kept the transaction or not, and the caller must hear which.
      if (commit && r.gone && txid) return resolve_commit(*txid, r.last.error().message, sent + kResolveFor);
      return fail(std::move(r.last.error().message));
    }
    // The server ends a transaction it had already aborted with a rollback that it reports as done.
    if (commit && std::string_view(PQcmdStatus(r.last->get())) == "ROLLBACK") {
      return fail("the transaction was rolled back: a statement in it had failed");
    }
    return {};
  }

  // Ends the pipeline of `sent` statements and reads their results (see `collect`). What was sent is
  // ended and read even when a later statement could not go, so that the connection is left with
  // nothing pending; with answers left unread it cannot be trusted with another statement and is
  // reset (`reset`). `send_error` gets the connection's error when it has none yet.
  std::vector<PgResult> end_pipeline(size_t sent, std::string& send_error, bool& reset, Watched& watched) {
    std::vector<PgResult> results;
    bool synced = true;
    if (sent > 0) {
      if (PQpipelineSync(conn_) != 1 && send_error.empty()) send_error = conn_error();
      results = collect(sent, synced);
    }
    watched.release();
    if (!synced || PQexitPipelineMode(conn_) != 1) {
      if (send_error.empty()) send_error = conn_error();
      if (!broken()) {
        // Opened again before its next use (see `reconnect_if_broken`).
        must_reset_ = true;
        reset = true;
      }
    }
    return results;
  }

  // The first result of each of the `count` statements sent in the pipeline, read up to its end;
  // fewer when the connection failed on the way. `synced`: the pipeline's end was read.
  std::vector<PgResult> collect(size_t count, bool& synced) {
    std::vector<PgResult> out;
    out.reserve(count);
    synced = false;
    bool current = false;  // the statement being read has given its result
    // Each statement gives one result and then none; the end, one more. A connection that fails
    // can leave statements without either, so the reading is bounded too.
    for (size_t calls = 0; calls < 2 * count + 8; ++calls) {
      PgResult r(PQgetResult(conn_));
      if (!r) {
        if (!current) break;
        current = false;
        continue;
      }
      if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
        synced = true;
        break;
      }
      if (!current) {
        current = true;
        if (out.size() < count) out.push_back(std::move(r));
      } else if (!out.empty() && succeeded(out.back().get()) && !succeeded(r.get())) {
        out.back() = std::move(r);
      }
    }
    return out;
  }

  // Sends the waiting statements and `last` (none: only those waiting) in one pipeline and reads
  // every answer. A failure of a waiting statement, whose callers were answered already, costs the
  // whole transaction: it is rolled back and refused from then on (`lost_`), and so is one whose
  // connection was lost. Either way `last` hears the first failure.
  Exchanged exchange(const Outgoing* last) {
    Exchanged out;
    const bool was_in_transaction = in_transaction();
    std::vector<std::string> waiting = std::exchange(waiting_, {});
    const size_t expected = waiting.size() + (last ? (last->prepare ? 2 : 1) : 0);
    if (expected == 0) return out;

    std::string send_error;
    std::vector<PgResult> results;
    bool reset = false;
    Watched watched(*this);
    if (PQenterPipelineMode(conn_) != 1) {
      send_error = conn_error();
    } else {
      size_t sent = 0;
      for (const auto& sql : waiting) {
        if (PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) break;
        ++sent;
      }
      if (last && sent == waiting.size()) {
        const std::string text(last->sql);
        const int values = last->params ? static_cast<int>(last->params->size()) : 0;
        bool ready = true;
        if (last->prepare) {
          ready = PQsendPrepare(conn_, last->name.c_str(), text.c_str(), values, last->types->data()) == 1;
          if (ready) ++sent;
        }
        if (ready) {
          int ok = 0;
          if (last->params) {
            const Bound b = bind(*last->params);
            ok = PQsendQueryPrepared(conn_, last->name.c_str(), b.count(), b.values.data(), b.lengths.data(),
                                     b.formats.data(), 0);
          } else {
            ok = PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
          }
          if (ok == 1) ++sent;
        }
      }
      if (sent < expected) send_error = conn_error();
      results = end_pipeline(sent, send_error, reset, watched);
    }
    watched.release();
    for (size_t i = 0; i < waiting.size() && i < results.size(); ++i) note_waiting(waiting[i], results[i].get());

    // Whatever the server had of an open transaction is gone with its connection.
    const bool gone = reset || broken();
    out.gone = gone;
    auto error_at = [&](size_t i) -> StatementError {
      StatementError e;
      if (i < results.size()) {
        e = error_of(results[i].get());
      } else {
        e.message = !send_error.empty() ? send_error : conn_error();
      }
      if (gone) e.message = fmt::format("the connection to the database was lost: {}", e.message);
      return e;
    };
    std::optional<size_t> failed;
    for (size_t i = 0; i < expected && !failed; ++i) {
      if (i >= results.size() || !succeeded(results[i].get())) failed = i;
    }
    if (failed && *failed < waiting.size() && !gone) {
      // A statement whose caller was told it ran did not, nor did any after it.
      StatementError e = error_at(*failed);
      e.message = fmt::format("{}: {}", waiting[*failed], e.message);
      if (was_in_transaction) {
        lost_ = Error(fmt::format("the transaction was rolled back: {}", e.message));
        roll_back();
      }
      out.last = tl::unexpected(std::move(e));
      return out;
    }
    if (gone && was_in_transaction) {
      lost_ = Error(failed ? error_at(*failed).message
                           : fmt::format("the connection to the database was lost: {}", conn_error()));
    }
    if (failed && (*failed < waiting.size() || !last)) {
      out.last = tl::unexpected(error_at(*failed));
      return out;
    }
    if (last) {
      size_t at = waiting.size();
      if (last->prepare) {
        out.prepared = !gone && at < results.size() && succeeded(results[at].get());
        ++at;
      }
      if (failed) {
        out.last = tl::unexpected(error_at(*failed));
      } else {
        out.last = std::move(results[at]);
      }
    }
    return out;
  }

  // The statement `sql` with values of the kinds of `params`, as the writer runs it.
  tl::expected<PgResult, StatementError> run_on_writer(std::string_view sql, const DbParams& params) {
    if (lost_) return tl::unexpected(StatementError{lost_->joined(), ""});
    if (params.empty() && control_of(sql) == Control::Savepoint && in_transaction()) {
      waiting_.emplace_back(sql);
      PgResult done(PQmakeEmptyPGresult(conn_, PGRES_COMMAND_OK));
      if (!done) return tl::unexpected(StatementError{"out of memory", ""});
      return done;
    }
    if (!in_transaction()) {
      if (auto ready = writable(); !ready) return tl::unexpected(StatementError{ready.error().joined(), ""});
    }
    std::vector<Oid> types;
    std::string key = signature(sql, params, types);
    Outgoing statement;
    statement.sql = sql;
    statement.params = &params;
    statement.types = &types;
    if (auto found = prepared_.find(key); found != prepared_.end()) {
      statement.name = found->second;
    } else {
      statement.name = "qv_" + std::to_string(++counter_);
      statement.prepare = true;
    }
    auto r = exchange(&statement);
    // A lost connection forgets what was prepared on it: the statement is looked up anew.
    if (statement.prepare && r.prepared) prepared_.emplace(key, statement.name);
    if (!r.last) {
      if (auto found = prepared_.find(key); found != prepared_.end()) forget_if_stale(found, r.last.error());
    }
    return std::move(r.last);
  }
  tl::expected<PgResult, StatementError> guarded_run(std::string_view sql, const DbParams& params) {
    // A caller's own savepoints are not fenced: releasing the fence would release them with it.
    if (!guard_ || !in_transaction() || controls_transaction(sql)) return run(sql, params);
    if (std::string back = back_to_last_savepoint(); !back.empty()) {
      // Going back to the savepoint just set (or just gone back to) would undo this statement and
      // nothing else: it is the statement's fence. One subtransaction fewer for each row a store
      // writes in a savepoint of its own; the server keeps only 64 of a transaction's in the
      // memory other sessions read.
      auto r = run(sql, params);
      if (!r) (void)exec_plain(back.c_str());
      return r;
    }
    if (auto s = exec_plain("SAVEPOINT qv_statement"); !s) return tl::unexpected(StatementError{s.error().joined(), ""});
    auto r = run(sql, params);
    if (!r) (void)exec_plain("ROLLBACK TO SAVEPOINT qv_statement");
    (void)exec_plain("RELEASE SAVEPOINT qv_statement");
    return r;
  }

  // The statement going back to the savepoint that the last statement waiting set or went back to;
  // empty when the last one waiting did something else, or none waits.
  std::string back_to_last_savepoint() const {
    if (!pipelined_ || waiting_.empty()) return {};
    const std::string& last = waiting_.back();
    if (first_word(last) == "savepoint") return "ROLLBACK TO " + last;
    if (first_word(last) == "rollback" && control_of(last) == Control::Savepoint) return last;
    return {};
  }

  // A connection the server dropped (a restart, an idle timeout, a cut) is opened again before the
  // next statement that starts fresh; statements prepared on it are gone with it. Whether it is
  // open now. Within a moment of a failed attempt no other is made.
  bool reconnect_if_broken() {
    if (!broken()) return true;
    if (reconnect_failed_at_ && PgClock::now() - *reconnect_failed_at_ < kReconnectPause) return false;
    return reconnect();
  }

  bool reconnect() {
    if (writer_ && backend_) remember_orphan(*backend_);
    backend_.reset();
    PQreset(conn_);
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(conn_);
    prepared_.clear();
    must_reset_ = false;
    cut_ = false;
    Status ready = PQstatus(conn_) == CONNECTION_OK ? configure() : Status(fail(trimmed(PQerrorMessage(conn_))));
    if (!ready) {
      must_reset_ = true;
      reconnect_failed_at_ = PgClock::now();
      reconnect_error_ = ready.error().joined();
      return false;
    }
    reconnect_failed_at_.reset();
    if (writer_) {
      end_orphans();
      if (hold_) retake_hold();
      check_unresolved();
    }
    return true;
  }

  // Whether the writer may start work: its connection open (opened again when it was lost), and,
  // when this process holds the database, the database's lock held by it.
  Status writable() {
    if (stopped_) return fail(Error(*stopped_));
    if (!reconnect_if_broken()) return fail("the connection to the database was lost: {}", reconnect_error_);
    if (unheld_) {
      retake_hold();
      if (stopped_) return fail(Error(*stopped_));
      if (unheld_) return fail(Error(*unheld_));
    }
    return {};
  }

  // Why the connection failed, in libpq's words, or the answer bound's when the watch cut it.
  std::string conn_error() const {
    if (cut_) {
      const auto bound = answer_bound().value_or(std::chrono::milliseconds(0));
      return fmt::format("the database server sent no answer for {} s", (bound.count() + 999) / 1000);
    }
    return trimmed(PQerrorMessage(conn_));
  }

  // How long a call may wait with nothing coming from the server; none: as long as it takes.
  std::optional<std::chrono::milliseconds> answer_bound() const {
    if (relaxed_ || statement_bound_ms_ <= 0) return std::nullopt;
    return std::chrono::milliseconds(statement_bound_ms_) + std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerMargin);
  }

  // A statement waiting to be sent that gave something to keep: the transaction's id.
  void note_waiting(const std::string& sql, const PGresult* r) {
    if (sql != kTransactionId || !r || PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) return;
    if (const auto id = cell(r, 0, 0); const auto* v = std::get_if<int64_t>(&id)) txid_ = *v;
  }

  // One statement of the connection's own bookkeeping, outside any pipeline, its values as text.
  tl::expected<PgResult, std::string> ask(const char* sql, const std::vector<std::string>& values = {}) {
    std::vector<const char*> v;
    v.reserve(values.size());
    for (const auto& value : values) v.push_back(value.c_str());
    Watched watched(*this);
    PgResult r(PQexecParams(conn_, sql, static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0));
    watched.release();
    if (!r || !succeeded(r.get())) return tl::unexpected(error_of(r.get()).message);
    return r;
  }

  // The first cell of an answer of `ask` as text; empty when there is none.
  static std::string first_text(const PgResult& r) {
    if (!r || PQntuples(r.get()) < 1 || PQnfields(r.get()) < 1 || PQgetisnull(r.get(), 0, 0)) return {};
    return PQgetvalue(r.get(), 0, 0);
  }

  // ---- a commit whose answer was lost ----

  // Asks, on a new connection, what became of transaction `txid` whose commit was sent before the
  // connection was lost (`why`), and answers that: kept, or refused. The server's session that ran
  // it is ended first where it still runs (see `end_orphans`), so the answer is final. Where no new
  // connection can be had by `until` the outcome is unknown; the caller is refused, and the
  // transaction is looked up again after the next reconnect, for the log.
  Status resolve_commit(int64_t txid, const std::string& why, PgClock::time_point until) {
    std::string last;
    while (true) {
      if (!broken() || reconnect()) {
        auto status = ask("SELECT txid_status($1)", {std::to_string(txid)});
        if (status) {
          const std::string outcome = first_text(*status);
          if (outcome == "committed") {
            pg_log()->info("database: the answer to a commit was lost ({}); the server kept transaction {}", why, txid);
            return {};
          }
          if (outcome == "aborted") {
            return fail("the connection to the database was lost before the commit was answered ({}); the server did "
                        "not keep the transaction",
                        why);
          }
          last = outcome.empty() ? "the server no longer knows the transaction" : "the transaction is still " + outcome;
        } else {
          last = status.error();
        }
      } else {
        last = reconnect_error_;
      }
      if (PgClock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (unresolved_.size() < 64) unresolved_.push_back(txid);
    pg_log()->error("database: the answer to a commit was lost ({}) and what became of transaction {} is not known "
                    "({}); its change is refused",
                    why, txid, last);
    return fail("the connection to the database was lost before the commit was answered ({}), and whether the server "
                "kept the transaction could not be learned: {}",
                why, last);
  }

  // Transactions whose outcome could not be learned, looked up again once the server answers: one
  // that was kept holds a change its caller was told was refused, which the world in memory lacks
  // until the gateway starts again.
  void check_unresolved() {
    std::vector<int64_t> still;
    for (int64_t txid : unresolved_) {
      auto status = ask("SELECT txid_status($1)", {std::to_string(txid)});
      if (!status) return;
      const std::string outcome = first_text(*status);
      if (outcome == "committed") {
        pg_log()->error("database: transaction {}, refused when the answer to its commit was lost, was kept by the "
                        "server after all; what it changed shows in memory only after the gateway starts again",
                        txid);
      } else if (outcome == "in progress") {
        still.push_back(txid);
      }
    }
    unresolved_ = std::move(still);
  }

  // ---- sessions of this process that the server still runs ----

  // The server's session behind a connection: its process on the server and when it began, which
  // together name it for good (a process number alone is reused).
  struct Backend {
    int pid = 0;
    int64_t started_micros = 0;
  };

  void remember_orphan(const Backend& b) {
    if (orphans_.size() >= 8) orphans_.erase(orphans_.begin());
    orphans_.push_back(b);
  }

  // After a reconnect: the writer's earlier sessions that the server still runs are ended. A path
  // that went silent leaves the server holding the session, its open transaction, the row locks it
  // took and the database's lock, for as long as the server's own keepalives take; ended, each of
  // them is let go, and what became of its transaction is final.
  void end_orphans() {
    if (orphans_.empty()) return;
    constexpr const char* kEnd =
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1 AND "
        "(extract(epoch FROM backend_start) * 1000000)::bigint = $2";
    constexpr const char* kAlive =
        "SELECT 1 FROM pg_stat_activity WHERE pid = $1 AND (extract(epoch FROM backend_start) * 1000000)::bigint = $2";
    std::vector<Backend> ending;
    for (const auto& b : orphans_) {
      auto ended = ask(kEnd, {std::to_string(b.pid), std::to_string(b.started_micros)});
      if (!ended) return;  // the new connection failed too; the next reconnect tries again
      if (PQntuples(ended->get()) > 0) ending.push_back(b);
    }
    const auto until = PgClock::now() + kOrphanWait;
    while (!ending.empty() && PgClock::now() < until) {
      std::erase_if(ending, [&](const Backend& b) {
        auto alive = ask(kAlive, {std::to_string(b.pid), std::to_string(b.started_micros)});
        return alive && PQntuples(alive->get()) == 0;
      });
      if (!ending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    orphans_ = std::move(ending);
  }

 public:
  // ---- one gateway per database ----

  // Takes the database's lock on this session for `me`, as `Database::hold` describes, waiting a
  // moment for a holder that is stopping. The lock is a session lock of the server's, on a key made
  // from the database's name and the schema the tables are in; the holder's name is kept in a table
  // beside them, for the message of the process refused.
  Result<std::optional<DatabaseHolder>> take_hold(const DatabaseHolder& me) {
    if (!reconnect_if_broken()) return fail("the connection to the database was lost: {}", reconnect_error_);
    auto where = ask("SELECT current_database(), coalesce(current_schema(), '')");
    if (!where) return fail("find the database's name: {}", where.error());
    const std::string database = first_text(*where);
    const std::string schema = PQgetvalue(where->get(), 0, 1);
    const int64_t key = stable_key("quorvessan-world\n" + database + "\n" + schema);
    const auto until = PgClock::now() + kHoldWait;
    while (true) {
      auto taken = ask("SELECT pg_try_advisory_lock($1)", {std::to_string(key)});
      if (!taken) return fail("take the database's lock: {}", taken.error());
      if (first_text(*taken) == "t") {
        if (auto recorded = record_holder(key, me); !recorded) {
          (void)ask("SELECT pg_advisory_unlock($1)", {std::to_string(key)});
          return fail(std::move(recorded.error()));
        }
        hold_ = Hold{key, me};
        return std::nullopt;
      }
      if (PgClock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    DatabaseHolder holder = read_holder(key).value_or(DatabaseHolder{});
    holder.lock = fmt::format("the server's lock on database {} (schema {})", database, schema);
    return holder;
  }

 private:
  struct Hold {
    int64_t key = 0;
    DatabaseHolder me;
  };

  Status record_holder(int64_t key, const DatabaseHolder& me) {
    auto made = ask(
        "CREATE TABLE IF NOT EXISTS gateway_holder (lock_key BIGINT PRIMARY KEY, host TEXT NOT NULL, pid BIGINT NOT "
        "NULL, since TEXT NOT NULL)");
    if (!made) return fail("record the database's holder: {}", made.error());
    auto written = ask(
        "INSERT INTO gateway_holder (lock_key, host, pid, since) VALUES ($1, $2, $3, $4) ON CONFLICT (lock_key) DO "
        "UPDATE SET host = excluded.host, pid = excluded.pid, since = excluded.since",
        {std::to_string(key), me.host, std::to_string(me.pid), me.since});
    if (!written) return fail("record the database's holder: {}", written.error());
    return {};
  }

  std::optional<DatabaseHolder> read_holder(int64_t key) {
    auto row = ask("SELECT host, pid, since FROM gateway_holder WHERE lock_key = $1", {std::to_string(key)});
    if (!row || PQntuples(row->get()) != 1) return std::nullopt;
    DatabaseHolder h;
    h.host = PQgetvalue(row->get(), 0, 0);
    const char* pid = PQgetvalue(row->get(), 0, 1);
    std::from_chars(pid, pid + std::char_traits<char>::length(pid), h.pid);
    h.since = PQgetvalue(row->get(), 0, 2);
    return h;
  }

  // After a reconnect of the writer: the lock is taken again before anything is written. Held by
  // another process (another gateway started while this one's connection was down), the database
  // is no longer this gateway's to write: it stops writing for good rather than write beside the
  // other, whose world it no longer matches. Held still by this gateway's own earlier session, or
  // not asked at all, writes wait until it is taken.
  void retake_hold() {
    const Hold& h = *hold_;
    const std::string key = std::to_string(h.key);
    if (!orphans_.empty()) end_orphans();
    auto taken = ask("SELECT pg_try_advisory_lock($1)", {key});
    if (!taken) {
      unheld_ = Error(fmt::format("the database's lock could not be taken again after the connection was lost: {}",
                                  taken.error()));
      return;
    }
    if (first_text(*taken) == "t") {
      auto holder = read_holder(h.key);
      if (holder && !(*holder == h.me)) {
        // Another gateway held it in between, and may have written: this one's world is stale.
        (void)ask("SELECT pg_advisory_unlock($1)", {key});
        stop_writing("another gateway (" + describe_holder(*holder) + ") used it while this gateway's connection was lost");
        return;
      }
      if (!holder) (void)record_holder(h.key, h.me);
      unheld_.reset();
      return;
    }
    // Who holds it: this process's earlier session, not yet ended, or someone else.
    auto locker = ask(
        "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 AND database = (SELECT oid "
        "FROM pg_database WHERE datname = current_database()) AND classid = $1::bigint::oid AND objid = $2::bigint::oid",
        {std::to_string(static_cast<uint64_t>(h.key) >> 32), std::to_string(static_cast<uint64_t>(h.key) & 0xffffffffu)});
    int pid = 0;
    if (locker) {
      const std::string text = first_text(*locker);
      std::from_chars(text.data(), text.data() + text.size(), pid);
    }
    const bool ours = std::any_of(orphans_.begin(), orphans_.end(), [&](const Backend& b) { return b.pid == pid; });
    if (!locker || ours) {
      unheld_ = Error("the database's lock is still held by this gateway's earlier connection, which the server has "
                      "not ended yet");
      return;
    }
    auto holder = read_holder(h.key);
    if (holder && !(*holder == h.me)) {
      stop_writing("another gateway (" + describe_holder(*holder) + ") holds it now");
    } else {
      stop_writing(fmt::format("another session (server process {}) holds its lock now", pid));
    }
  }

  void stop_writing(const std::string& why) {
    stopped_ = Error(fmt::format("this gateway stopped writing to the database: {}. Restart it once the database is "
                                 "its own again",
                                 why));
    unheld_.reset();
    pg_log()->error("database: {}", stopped_->message());
  }

  StatementError error_of(const PGresult* r) const {
    StatementError e;
    // The server's own sentence, as the file engine gives its: without the severity, the context
    // lines and the detail (which would repeat the row's values).
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    e.message = primary ? trimmed(primary) : conn_error();
    if (r) {
      const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      if (code) e.code = code;
    }
    return e;
  }

  // The values of a statement as the server takes them: text, but bytes as they are.
  struct Bound {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    int count() const { return static_cast<int>(values.size()); }
  };

  static Bound bind(const DbParams& params) {
    Bound b;
    b.texts.resize(params.size());
    b.values.assign(params.size(), nullptr);
    b.lengths.assign(params.size(), 0);
    b.formats.assign(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              b.values[i] = nullptr;
            } else if constexpr (std::is_same_v<V, int64_t>) {
              b.texts[i] = std::to_string(v);
              b.values[i] = b.texts[i].c_str();
            } else if constexpr (std::is_same_v<V, double>) {
              b.texts[i] = fmt::format("{}", v);
              b.values[i] = b.texts[i].c_str();
            } else if constexpr (std::is_same_v<V, std::string>) {
              b.values[i] = v.c_str();
            } else {
              b.values[i] = reinterpret_cast<const char*>(v.bytes.data());
              b.lengths[i] = static_cast<int>(v.bytes.size());
              b.formats[i] = 1;
            }
          },
          params[i]);
    }
    return b;
  }

  using Prepared = std::unordered_map<std::string, std::string>::iterator;

  // The statement prepared once per connection and text of the value types: the server infers the
  // type of a text or NULL value from where it is used; numbers and bytes say theirs.
  static std::string signature(std::string_view sql, const DbParams& params, std::vector<Oid>& types) {
    types.assign(params.size(), 0);
    std::string key(sql);
    key.push_back('\0');
    for (size_t i = 0; i < params.size(); ++i) {
      if (std::holds_alternative<int64_t>(params[i])) {
        types[i] = kInt8Oid;
      } else if (std::holds_alternative<double>(params[i])) {
        types[i] = kFloat8Oid;
      } else if (std::holds_alternative<Blob>(params[i])) {
        types[i] = kByteaOid;
      }
      key.push_back(static_cast<char>('0' + (types[i] % 64)));
    }
    return key;
  }

  tl::expected<Prepared, StatementError> prepared(std::string_view sql, const DbParams& params) {
    if (!in_transaction()) reconnect_if_broken();
    std::vector<Oid> types;
    std::string key = signature(sql, params, types);
    auto found = prepared_.find(key);
    if (found == prepared_.end()) {
      std::string name = "qv_" + std::to_string(++counter_);
      std::string text(sql);
      Watched watched(*this);
      PgResult r(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(params.size()), types.data()));
      watched.release();
      if (!r || !succeeded(r.get())) return tl::unexpected(error_of(r.get()));
      found = prepared_.emplace(std::move(key), std::move(name)).first;
    }
    return found;
  }

  // A statement prepared on the connection can be invalidated (a table defined anew); the next
  // call prepares it again.
  void forget_if_stale(Prepared found, const StatementError& e) {
    if (e.code == "0A000" || e.code == "26000") prepared_.erase(found);
  }

  // Runs one statement.
  tl::expected<PgResult, StatementError> run(std::string_view sql, const DbParams& params) {
    if (pipelined_) return run_on_writer(sql, params);
    auto found = prepared(sql, params);
    if (!found) return tl::unexpected(std::move(found.error()));
    const Bound b = bind(params);
    Watched watched(*this);
    PgResult r(PQexecPrepared(conn_, (*found)->second.c_str(), b.count(), b.values.data(), b.lengths.data(),
                              b.formats.data(), 0));
    watched.release();
    if (!r || !succeeded(r.get())) {
      auto e = error_of(r.get());
      forget_if_stale(*found, e);
      return tl::unexpected(std::move(e));
    }
    return r;
  }

  // `stream` outside a transaction without the statement bound: a whole table handed over as it is
  // read may take longer than a statement should, and while its rows keep coming the answer watch
  // lets it run.
  Status stream_whole(std::string_view sql, const DbParams& params, size_t batch, const RowBatchTaker& take) {
    const bool lift = !in_transaction() && statement_bound_ms_ > 0;
    if (lift) {
      if (auto s = exec_plain("SET statement_timeout = 0"); !s) return s;
    }
    auto s = stream(sql, params, batch, take);
    if (lift && !broken()) {
      const std::string back = fmt::format("SET statement_timeout = {}", statement_bound_ms_);
      if (!exec_plain(back.c_str())) must_reset_ = true;  // never kept unbounded
    }
    return s;
  }

  // Runs one statement with its rows sent one by one, each read into the held batch in turn.
  Status stream(std::string_view sql, const DbParams& params, size_t batch, const RowBatchTaker& take) {
    if (lost_) return fail(Error(*lost_));
    if (!waiting_.empty()) {
      // Rows come one by one outside a pipeline: what waits goes first.
      auto sent = exchange(nullptr);
      if (!sent.last) return fail(std::move(sent.last.error().message));
    }
    auto found = prepared(sql, params);
    if (!found) return fail(std::move(found.error().message));
    const Bound b = bind(params);
    Watched watched(*this);
    if (PQsendQueryPrepared(conn_, (*found)->second.c_str(), b.count(), b.values.data(), b.lengths.data(),
                            b.formats.data(), 0) != 1) {
      watched.release();
      return fail(conn_error());
    }
    PQsetSingleRowMode(conn_);
    DbRows held(std::max<size_t>(batch, 1));
    size_t filled = 0;
    Status outcome;
    // Every result is taken, even after a failure, or the connection could run nothing else.
    while (PgResult r{PQgetResult(conn_)}) {
      const auto status = PQresultStatus(r.get());
      if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
        if (outcome) {
          auto e = error_of(r.get());
          forget_if_stale(*found, e);
          outcome = fail(std::move(e.message));
        }
        continue;
      }
      if (!outcome) continue;
      const int columns = PQnfields(r.get());
      for (int row = 0; row < PQntuples(r.get()) && outcome; ++row) {
        DbRow& line = held[filled++];
        line.cells.resize(static_cast<size_t>(columns));
        for (int col = 0; col < columns; ++col) assign_cell(line.cells[static_cast<size_t>(col)], r.get(), row, col);
        if (filled == held.size()) {
          filled = 0;
          outcome = take(std::span<const DbRow>(held));
        }
      }
    }
    watched.release();
    if (cut_) outcome = fail(conn_error());
    if (outcome && filled > 0) outcome = take(std::span<const DbRow>(held.data(), filled));
    return outcome;
  }

  static void assign_cell(DbValue& into, const PGresult* r, int row, int col) {
    if (!PQgetisnull(r, row, col) && is_text_type(PQftype(r, col))) {
      assign_text(into, std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))));
    } else {
      into = cell(r, row, col);
    }
  }

  static DbRows rows(const PGresult* r) {
    DbRows out;
    const int n = PQntuples(r);
    const int columns = PQnfields(r);
    out.reserve(static_cast<size_t>(n));
    for (int row = 0; row < n; ++row) {
      DbRow& line = out.emplace_back();
      line.cells.reserve(static_cast<size_t>(columns));
      for (int col = 0; col < columns; ++col) line.cells.push_back(cell(r, row, col));
    }
    return out;
  }

  // The server's answer to a rollback is not awaited past the answer bound either.
  void roll_back() {
    Watched watched(*this);
    PgResult rolled_back(PQexec(conn_, "ROLLBACK"));
  }

  PGconn* conn_;
  const bool read_only_;
  bool writer_ = false;      // the one connection that writes (see `pipeline_writes`)
  bool relaxed_ = false;     // the writer's start-up setup: no statement bound (see `relax_bounds`)
  int64_t statement_bound_ms_ = kStatementBoundMs;  // the server's, in effect on the session; 0: none
  bool cut_ = false;         // the answer watch cut the connection
  bool must_reset_ = false;  // not to be used again before it is opened anew
  std::optional<PgClock::time_point> reconnect_failed_at_;
  std::string reconnect_error_;
  std::optional<Backend> backend_;  // the server's session behind the connection
  std::vector<Backend> orphans_;    // the writer's earlier sessions the server may still run
  std::optional<int64_t> txid_;     // the writer's open transaction, once the server named it
  std::vector<int64_t> unresolved_;  // transactions whose commit's outcome was not learned
  std::optional<Hold> hold_;         // the database's lock, as this process holds it
  std::optional<Error> unheld_;      // not taken again since the connection was lost: writes wait
  std::optional<Error> stopped_;     // another process has the database: no more writes
  std::unordered_map<std::string, std::string> prepared_;  // statement text and value kinds → prepared name
  uint64_t counter_ = 0;
  bool guard_ = false;
  bool pipelined_ = false;
  std::vector<std::string> waiting_;  // statements not yet sent, taken as run (see `pipeline_writes`)
  // Why the writer's transaction is gone (its connection lost, or a waiting statement failed):
  // every statement is refused until the writer ends that transaction or begins another.
  std::optional<Error> lost_;
};

using Writer = detail::Writer<PgConnection>;
using WriteJob = detail::WriteJob<PgConnection>;
using WriteQueue = detail::WriteQueue<PgConnection>;

// How a connection is reached: the URL, the login that beats the URL's, and whether it only reads.
struct Target {
  std::string url;
  std::optional<DbLogin> login;
};

Result<std::unique_ptr<PgConnection>> connect(const Target& target, bool read_only) {
  // The gateway's own bounds go first: what the URL says comes after them and wins (libpq keeps the
  // last value of a keyword, and the URL's are read where "dbname" stands). libpq's variable for the
  // connect timeout wins over the gateway's too.
  std::vector<const char*> keys{"application_name", "keepalives",       "keepalives_idle",
                                "keepalives_interval", "keepalives_count", "tcp_user_timeout"};
  std::vector<const char*> values{"quorvessan-world",        "1",           kKeepaliveIdleSeconds,
                                  kKeepaliveIntervalSeconds, kKeepaliveCount, kTcpUserTimeoutMs};
  if (const char* given = std::getenv("PGCONNECT_TIMEOUT"); !given || !*given) {
    keys.push_back("connect_timeout");
    values.push_back(kConnectTimeoutSeconds);
  }
  keys.push_back("dbname");
  values.push_back(target.url.c_str());
  if (target.login) {
    keys.push_back("user");
    values.push_back(target.login->user.c_str());
    keys.push_back("password");
    values.push_back(target.login->password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn) return fail("connect to {}: out of memory", redact_url(target.url));
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    if (target.login && !target.login->password.empty()) {
      for (auto at = message.find(target.login->password); at != std::string::npos;
           at = message.find(target.login->password)) {
        message.replace(at, target.login->password.size(), "redacted");
      }
    }
    return fail("connect to {}: {}", redact_url(target.url), message);
  }
  auto out = std::make_unique<PgConnection>(conn, read_only);
  if (auto s = out->configure(); !s) return fail(std::move(s.error()).context("configure the connection"));
  return out;
}

// Read connections, opened when every open one is busy and kept up to a bound.
class ReadConnections {
 public:
  ReadConnections(Target target, size_t keep) : target_(std::move(target)), keep_(keep) {}

  Result<std::unique_ptr<PgConnection>> take() {
    {
      std::lock_guard lock(mutex_);
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (!conn->broken()) return conn;
      }
      // Within a moment of a failed connect every read fails at once with its error, rather than
      // each taking a thread for as long as a connect may wait.
      if (failed_at_ && PgClock::now() - *failed_at_ < kReconnectPause) return fail(Error(failure_));
    }
    auto conn = connect(target_, true);
    std::lock_guard lock(mutex_);
    if (conn) {
      failed_at_.reset();
    } else {
      failed_at_ = PgClock::now();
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
  std::optional<PgClock::time_point> failed_at_;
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
      : QueuedDatabase(std::move(writes)), readers_(std::move(readers)), read_pool_(read_pool), target_(std::move(target)) {}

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
      auto read = [readers = readers_, sql = &sql, params = &params]() -> Result<std::optional<DbRows>> {
        auto conn = readers->take();
        if (!conn) return fail(std::move(conn.error()).context("open a read connection"));
        auto rows = (*conn)->read(*sql, *params);
        readers->give_back(std::move(*conn));
        if (rows) return std::optional<DbRows>(std::move(*rows));
        if (rows.error().code == kReadOnlyTransaction) return std::optional<DbRows>{};
        return fail(std::move(rows.error().message));
      };
      auto rows = co_await run_blocking(read_pool_, std::move(read));
      if (!rows) co_return fail(std::move(rows.error()));
      if (*rows) co_return std::move(**rows);
    }
    auto write = [sql = std::move(sql), params = std::move(params)](Writer& w) { return w.conn->query(sql, params); };
    co_return co_await submit(WriteJob::Kind::Grouped, std::move(write));
  }

  asio::awaitable<Status> query_batches(std::string sql, DbParams params, size_t batch, RowBatchTaker take) override {
    if (!setting_up()) {
      // Read connections refuse writes (default_transaction_read_only), so a statement that would
      // write is an error here.
      auto read = [sql = &sql, params = &params, batch, take = &take](PgConnection& conn) {
        return conn.query_batches(*sql, *params, batch, *take);
      };
      co_return co_await detail::on_read_connection(readers_, read_pool_, std::move(read));
    }
    auto on_writer = [sql = std::move(sql), params = std::move(params), batch, take = std::move(take)](Writer& w) {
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

Result<std::shared_ptr<Database>> open_postgres_database(std::string_view url, const std::optional<DbLogin>& login,
                                                         DatabaseThreads threads) {
  Target target{std::string(url), login};
  auto writer = connect(target, false);
  if (!writer) return fail(std::move(writer.error()));
  (*writer)->pipeline_writes();
  auto writes = std::make_shared<WriteQueue>(std::move(*writer), threads.writes);
  const size_t keep = std::max<size_t>(threads.readers, 1) * 2;
  auto readers = std::make_shared<ReadConnections>(target, keep);
  return std::shared_ptr<Database>(
      std::make_shared<PostgresDatabase>(std::move(writes), std::move(readers), threads.reads, std::move(target)));
}

std::optional<PostgresConnectionInfo> postgres_connection_info(const Database& db) {
  const auto* server = dynamic_cast<const PostgresDatabase*>(&db);
  if (!server) return std::nullopt;
  return server->connection_info();
}

}  // namespace qv::memory
