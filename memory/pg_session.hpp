#pragma once
// One connection to a PostgreSQL server and the bounds on every call made on it. Internal to the
// PostgreSQL backend: only its own sources include this header, so libpq stays behind them.
//
// Bounds: a call that waits for the server's answer longer than the answer bound (the session's
// statement bound and a margin) with nothing arriving has its connection cut, and fails as a lost
// connection whose error names the bound. The server's own statement bound is set on the session
// unless the operator set one.
//
// Loss: a connection found lost is opened again (`reconnect_if_broken`) before the next call that
// starts fresh, at most once within a short pause after a failed attempt; opening it again sets the
// session up again and tells the owner through its `Hooks`, so that what lived on the old session
// (prepared statements, the database's lock) is accounted for.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/result.hpp"
#include "memory/database.hpp"

namespace qv::memory::pg {

using Clock = std::chrono::steady_clock;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// The failure a result stands for, with the server's error code kept for the caller to tell kinds apart.
struct StatementError {
  std::string message;
  std::string code;
};

// The text without trailing white space; empty for null.
std::string trimmed(const char* message);
// Whether a result reports a statement that ran.
bool succeeded(const PGresult* r);

// After a connect failed, what asks for a connection within this moment fails at once with its
// error, instead of each waiting for a connect of its own to fail.
inline constexpr auto kReconnectPause = std::chrono::milliseconds(250);

// The server's statement bound where the operator set none (in the URL, libpq's variables or the
// server's own settings): a server that takes longer to run a statement cancels it and says so.
inline constexpr int64_t kStatementBoundMs = 5000;

// The server's bound on a wait for a lock another session holds, where the operator set none: a
// statement on a table locked by another session (an operator's `LOCK TABLE`, a long maintenance
// command) gives up after it, and the writer goes on with the statements of other tables instead of
// waiting behind it for the whole statement bound. Well under the statement bound, so that such a
// refusal is told apart from a server that does not answer.
inline constexpr int64_t kLockBoundMs = 1000;

// The server's session behind a connection: its process on the server and when it began, which
// together name it for good (a process number alone is reused).
struct Backend {
  int pid = 0;
  int64_t started_micros = 0;
};

// How a connection is reached: the URL, and the login that beats the URL's.
struct Target {
  std::string url;
  std::optional<DbLogin> login;
};

// Opens a connection to `target` with the gateway's bounds (connect timeout, TCP keepalives and
// user timeout) where the URL and libpq's variables set none. The error never carries the password.
Result<PGconn*> open_connection(const Target& target);

class Session {
 public:
  // Told when the connection is opened again: `lost` first, with the session the server ran before
  // (none when it was never named), and `reopened` once the new one is set up.
  struct Hooks {
    std::function<void(std::optional<Backend> previous)> lost;
    std::function<void()> reopened;
  };

  // Takes `conn`, already open. A read-only session refuses every write on the server's side.
  Session(PGconn* conn, bool read_only) : conn_(conn), read_only_(read_only) {}
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
  PGconn* raw() const { return conn_; }

  // Sets the session up as the gateway uses it: quiet notices; on a read-only one a refusal of any
  // write; the statement bound and the server's keepalive probes of the session unless the operator
  // set them; learns the server's session (`backend`).
  Status configure();

  // Whether the connection is lost, or marked not to be used again before it is opened anew.
  bool broken() const { return must_reset_ || PQstatus(conn_) != CONNECTION_OK; }
  // Whether the server has a transaction open on the session.
  bool server_in_transaction() const;
  // Marks the connection not to be used again before it is opened anew.
  void mark_for_reset() { must_reset_ = true; }
  bool marked_for_reset() const { return must_reset_; }

  // Opens the connection again when it is lost; whether it is open now. No attempt within
  // `kReconnectPause` of a failed one that took a while (one refused at once is tried again).
  bool reconnect_if_broken();
  // Opens the connection again now; whether that held (else `reconnect_error` says why).
  bool reconnect();
  const std::string& reconnect_error() const { return reconnect_error_; }
  // Whether the last attempt to open the connection again failed less than `pause` ago, or less
  // than four times as long ago as it took (an attempt that waited out its time-out is not made
  // again soon by a caller that can wait).
  bool reconnect_failed_within(Clock::duration pause) const;
  // The server's session behind the connection, when the server named it.
  const std::optional<Backend>& backend() const { return backend_; }

  // Why the connection failed, in libpq's words, or the answer bound's when the watch cut it.
  std::string conn_error() const;
  // The server's error of `r` (its primary sentence and code), or the connection's when `r` is null.
  StatementError error_of(const PGresult* r) const;

  // Start-up setup: no statement bound and calls not watched while on.
  void relax_bounds(bool on) { relaxed_ = on; }
  bool relaxed() const { return relaxed_; }
  // The server's statement bound in effect on the session, in ms; 0: none.
  int64_t statement_bound_ms() const { return statement_bound_ms_; }
  // How long a call may wait with nothing coming from the server; none: as long as it takes.
  std::optional<std::chrono::milliseconds> answer_bound() const;

  // One statement of the connection's own bookkeeping, outside any pipeline, its values as text,
  // watched as every call is.
  tl::expected<PgResult, std::string> ask(const char* sql, const std::vector<std::string>& values = {});
  // `ask` of a statement without values, waiting at most `bound` for its answer.
  tl::expected<PgResult, std::string> ask_within(const char* sql, std::chrono::milliseconds bound);
  // The first cell of an answer of `ask` as text; empty when there is none.
  static std::string first_text(const PgResult& r);

  // The answer watch over one call that waits for the server: a call it cut leaves the connection
  // marked to be opened again, and `conn_error` names the bound. `release` ends the watch early.
  class Watched {
   public:
    explicit Watched(Session& s);
    // With a bound of its own instead of the session's.
    Watched(Session& s, std::chrono::milliseconds bound);
    ~Watched() { release(); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    void release();

   private:
    Session& s_;
    uint64_t id_ = 0;
  };
  // Whether the watch cut the connection since it was last opened.
  bool cut() const { return cut_; }

 private:
  PGconn* conn_;
  const bool read_only_;
  Hooks hooks_;
  bool relaxed_ = false;
  int64_t statement_bound_ms_ = kStatementBoundMs;
  bool cut_ = false;
  bool must_reset_ = false;
  std::optional<Clock::time_point> reconnect_failed_at_;
  Clock::duration reconnect_took_{};
  std::string reconnect_error_;
  std::optional<Backend> backend_;
};

}  // namespace qv::memory::pg
