#include "memory/pg_session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/logging.hpp"

namespace qv::memory::pg {
namespace {

// A server that sends nothing for the answer bound while a call waits (a path that went silent, a
// server that froze) has the connection cut, which the TCP options below would only notice on a
// path that drops packets, and later. Together with the time taken to learn what became of a commit
// cut that way, a caller hears within about fifteen seconds.
constexpr auto kAnswerMargin = std::chrono::seconds(2);
constexpr const char* kConnectTimeoutSeconds = "4";
constexpr const char* kKeepaliveIdleSeconds = "4";
constexpr const char* kKeepaliveIntervalSeconds = "2";
constexpr const char* kKeepaliveCount = "2";
constexpr const char* kTcpUserTimeoutMs = "6000";
// An attempt to open the connection again that failed faster than this (refused at once) is no
// reason to wait before the next.
constexpr auto kQuickAttempt = std::chrono::milliseconds(100);
// The server's own probes of the session, where its settings leave them to the system (about two
// hours): a client whose machine died is found gone within 10 + 3 × 5 s, and what its session held
// (the database's lock among it) let go.
constexpr int kServerKeepaliveIdleSeconds = 10;
constexpr int kServerKeepaliveIntervalSeconds = 5;
constexpr int kServerKeepaliveCount = 3;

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
    const auto now = Clock::now();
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
    Clock::time_point armed;
    std::chrono::milliseconds bound;
    Clock::time_point deadline;
    bool cut;
  };

  AnswerWatch() = default;

  // When data last arrived on the socket, as the kernel counts it; none where it cannot say.
  static std::optional<Clock::time_point> last_arrival(int fd, Clock::time_point now) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
  }

  // Cuts the entries past their deadline; the earliest deadline left.
  Clock::time_point sweep(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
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
      next = std::min(next, e.deadline);
    }
    return next;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      next_wake_ = sweep(Clock::now());
      if (next_wake_ == Clock::time_point::max()) {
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
  Clock::time_point next_wake_ = Clock::time_point::max();
};

void redact(std::string& message, const std::optional<DbLogin>& login) {
  if (!login || login->password.empty()) return;
  for (auto at = message.find(login->password); at != std::string::npos; at = message.find(login->password)) {
    message.replace(at, login->password.size(), "redacted");
  }
}

}  // namespace

std::string trimmed(const char* message) {
  std::string out = message ? message : "";
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

bool succeeded(const PGresult* r) {
  const auto status = PQresultStatus(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

Result<PGconn*> open_connection(const Target& target) {
  // The gateway's own bounds go first: what the URL says comes after them and wins (libpq keeps the
  // last value of a keyword, and the URL's are read where "dbname" stands). libpq's variable for the
  // connect timeout wins over the gateway's too.
  std::vector<const char*> keys{"application_name",    "keepalives",       "keepalives_idle",
                                "keepalives_interval", "keepalives_count", "tcp_user_timeout"};
  std::vector<const char*> values{"quorvessan-world",    "1",
                                  kKeepaliveIdleSeconds, kKeepaliveIntervalSeconds,
                                  kKeepaliveCount,       kTcpUserTimeoutMs};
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
    redact(message, target.login);
    return fail("connect to {}: {}", redact_url(target.url), message);
  }
  return conn;
}

// Set here rather than as connection options, which would replace those the URL gives. The bound and
// the server's keepalives are the operator's where set (in the URL's options, libpq's PGOPTIONS, or the
// server's settings for the role, the database or the server).
Status Session::configure() {
  std::string sql = read_only_ ? "SET client_min_messages = warning; SET default_transaction_read_only = on; "
                               : "SET client_min_messages = warning; ";
  sql += fmt::format(
      "SELECT set_config('statement_timeout', '{}', false) FROM pg_settings WHERE name = 'statement_timeout' "
      "AND source = 'default'; "
      "SELECT set_config('lock_timeout', '{}', false) FROM pg_settings WHERE name = 'lock_timeout' "
      "AND source = 'default'; "
      "SELECT set_config(name, CASE name WHEN 'tcp_keepalives_idle' THEN '{}' WHEN 'tcp_keepalives_interval' "
      "THEN '{}' ELSE '{}' END, false) FROM pg_settings WHERE name IN ('tcp_keepalives_idle', "
      "'tcp_keepalives_interval', 'tcp_keepalives_count') AND source = 'default'; "
      "SELECT s.setting, (extract(epoch FROM a.backend_start) * 1000000)::bigint FROM pg_settings s, "
      "pg_stat_activity a WHERE s.name = 'statement_timeout' AND a.pid = pg_backend_pid()",
      kStatementBoundMs, kLockBoundMs, kServerKeepaliveIdleSeconds, kServerKeepaliveIntervalSeconds,
      kServerKeepaliveCount);
  Watched watched(*this);
  PgResult r(PQexec(conn_, sql.c_str()));
  watched.release();
  if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(error_of(r.get()).message);
  backend_.reset();
  if (PQntuples(r.get()) == 1) {
    int64_t ms = 0;
    if (!PQgetisnull(r.get(), 0, 0)) {
      const char* text = PQgetvalue(r.get(), 0, 0);
      std::from_chars(text, text + PQgetlength(r.get(), 0, 0), ms);
    }
    statement_bound_ms_ = ms;
    if (!PQgetisnull(r.get(), 0, 1)) {
      const char* text = PQgetvalue(r.get(), 0, 1);
      int64_t micros = 0;
      std::from_chars(text, text + PQgetlength(r.get(), 0, 1), micros);
      backend_ = Backend{PQbackendPID(conn_), micros};
    }
  }
  return {};
}

bool Session::server_in_transaction() const {
  const auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

// A connection the server dropped (a restart, an idle timeout, a cut) is opened again before the
// next statement that starts fresh.
bool Session::reconnect_if_broken() {
  if (!broken()) return true;
  // Only an attempt that took a while is not made again at once: one the server refused at once
  // costs nothing, and the server may be back already.
  if (reconnect_failed_at_ && Clock::now() - *reconnect_failed_at_ < kReconnectPause &&
      reconnect_took_ >= kQuickAttempt) {
    return false;
  }
  return reconnect();
}

bool Session::reconnect_failed_within(Clock::duration pause) const {
  return reconnect_failed_at_ && Clock::now() - *reconnect_failed_at_ < std::max(pause, 4 * reconnect_took_);
}

bool Session::reconnect() {
  const auto began = Clock::now();
  const std::optional<Backend> previous = std::exchange(backend_, std::nullopt);
  PQreset(conn_);
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(conn_);
  if (hooks_.lost) hooks_.lost(previous);
  must_reset_ = false;
  cut_ = false;
  Status ready =
      PQstatus(conn_) == CONNECTION_OK ? configure() : Status(fail(trimmed(PQerrorMessage(conn_))));
  if (!ready) {
    must_reset_ = true;
    reconnect_failed_at_ = Clock::now();
    reconnect_took_ = *reconnect_failed_at_ - began;
    reconnect_error_ = ready.error().joined();
    return false;
  }
  reconnect_failed_at_.reset();
  if (hooks_.reopened) hooks_.reopened();
  return true;
}

std::string Session::conn_error() const {
  if (cut_) {
    const auto bound = answer_bound().value_or(std::chrono::milliseconds(0));
    return fmt::format("the database server sent no answer for {} s", (bound.count() + 999) / 1000);
  }
  return trimmed(PQerrorMessage(conn_));
}

StatementError Session::error_of(const PGresult* r) const {
  StatementError e;
  // The server's own sentence, as the file engine gives its: without the severity, the context
  // lines and the detail (which would repeat the row's values).
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  e.message = primary ? trimmed(primary) : conn_error();
  if (r) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (code) e.code = code;
  }
  // lock_not_available: the wait for another session's lock ran out (the lock bound).
  if (e.code == "55P03") e.message = fmt::format("{} ({})", e.message, kLockHeldByAnother);
  return e;
}

std::optional<std::chrono::milliseconds> Session::answer_bound() const {
  if (relaxed_ || statement_bound_ms_ <= 0) return std::nullopt;
  return std::chrono::milliseconds(statement_bound_ms_) +
         std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerMargin);
}

tl::expected<PgResult, std::string> Session::ask(const char* sql, const std::vector<std::string>& values) {
  std::vector<const char*> v;
  v.reserve(values.size());
  for (const auto& value : values) v.push_back(value.c_str());
  Watched watched(*this);
  PgResult r(PQexecParams(conn_, sql, static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0));
  watched.release();
  if (!r || !succeeded(r.get())) return tl::unexpected(error_of(r.get()).message);
  return r;
}

tl::expected<PgResult, std::string> Session::ask_within(const char* sql, std::chrono::milliseconds bound) {
  Watched watched(*this, bound);
  PgResult r(PQexec(conn_, sql));
  watched.release();
  if (!r || !succeeded(r.get())) return tl::unexpected(error_of(r.get()).message);
  return r;
}

std::string Session::first_text(const PgResult& r) {
  if (!r || PQntuples(r.get()) < 1 || PQnfields(r.get()) < 1 || PQgetisnull(r.get(), 0, 0)) return {};
  return PQgetvalue(r.get(), 0, 0);
}

Session::Watched::Watched(Session& s) : s_(s) {
  if (auto bound = s.answer_bound()) id_ = AnswerWatch::shared().arm(PQsocket(s.conn_), *bound);
}

Session::Watched::Watched(Session& s, std::chrono::milliseconds bound) : s_(s) {
  id_ = AnswerWatch::shared().arm(PQsocket(s.conn_), bound);
}

void Session::Watched::release() {
  if (id_ != 0 && AnswerWatch::shared().disarm(id_)) {
    s_.cut_ = true;
    s_.must_reset_ = true;
  }
  id_ = 0;
}

}  // namespace qv::memory::pg
