#include "memory/pg_holder_lock.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "common/logging.hpp"

namespace qv::memory::pg {
namespace {

// How long a start waits for a lock held by a gateway that is stopping (its session ends a moment
// after the process).
constexpr auto kHoldWait = std::chrono::seconds(3);
// How long a check of the hold waits for the server's answer to its round trip.
constexpr auto kProbeBound = std::chrono::milliseconds(2500);

// A 64-bit FNV-1a digest: stable from release to release, unlike the server's own hash functions.
int64_t stable_key(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

std::string this_host() {
  char host[HOST_NAME_MAX + 1] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

// Whether process `pid` of this host is gone: none has the number, or the one that has it runs
// another program (the number was given again).
bool process_gone(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  std::error_code ec;
  const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  const auto ours = std::filesystem::read_symlink("/proc/self/exe", ec);
  return !ec && theirs != ours;
}

}  // namespace

bool holder_gone(const DatabaseHolder& holder) {
  if (holder.host.empty() || holder.host != this_host()) return false;
  if (holder.pid == static_cast<int64_t>(::getpid())) return false;
  return process_gone(holder.pid);
}

Result<std::optional<DatabaseHolder>> HolderLock::take(const DatabaseHolder& me) {
  if (!session_.reconnect_if_broken()) {
    return fail("the connection to the database was lost: {}", session_.reconnect_error());
  }
  auto where = session_.ask("SELECT current_database(), coalesce(current_schema(), '')");
  if (!where) return fail("find the database's name: {}", where.error());
  const std::string database = Session::first_text(*where);
  const std::string schema = PQgetvalue(where->get(), 0, 1);
  const int64_t key = stable_key("quorvessan-world\n" + database + "\n" + schema);
  auto until = Clock::now() + kHoldWait;
  bool ended = false;
  while (true) {
    const bool last_try = Clock::now() >= until;
    const std::optional<DatabaseHolder> named = read_holder(key);
    const bool other = named && !(*named == me);
    const bool gone = other && holder_gone(*named);
    std::optional<int> locker = locker_pid(key);
    if (locker && *locker == PQbackendPID(session_.raw())) locker = 0;  // this session's own
    if (locker && *locker != 0 && gone && !ended) {
      end_dead_holder(*named, *locker);
      ended = true;
      until = std::max(until, Clock::now() + kHoldWait);
    }
    // A free lock whose row names a holder that may live is left to it a moment: it may be taking
    // the lock back after a loss of its own (a restart of the server), and would then stop for good.
    if (locker && *locker == 0 && (!other || gone || last_try)) {
      auto taken = session_.ask("SELECT pg_try_advisory_lock($1)", {std::to_string(key)});
      if (!taken) return fail("take the database's lock: {}", taken.error());
      if (Session::first_text(*taken) == "t") {
        if (auto recorded = record_holder(key, me); !recorded) {
          (void)session_.ask("SELECT pg_advisory_unlock($1)", {std::to_string(key)});
          return fail(std::move(recorded.error()));
        }
        hold_ = Hold{key, me};
        return std::nullopt;
      }
    } else if (!locker) {
      return fail("find who holds the database's lock: the server did not say");
    }
    if (last_try) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  DatabaseHolder holder = read_holder(key).value_or(DatabaseHolder{});
  holder.lock = fmt::format("the server's lock on database {} (schema {})", database, schema);
  return holder;
}

std::optional<int> HolderLock::locker_pid(int64_t key) {
  auto locker = session_.ask(
      "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 AND database = "
      "(SELECT oid "
      "FROM pg_database WHERE datname = current_database()) AND classid = $1::bigint::oid AND objid = "
      "$2::bigint::oid",
      {std::to_string(static_cast<uint64_t>(key) >> 32),
       std::to_string(static_cast<uint64_t>(key) & 0xffffffffu)});
  if (!locker) return std::nullopt;
  int pid = 0;
  const std::string text = Session::first_text(*locker);
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

// The session of a holder that died without the server noticing (its machine's path went silent)
// would keep the lock for as long as the server's keepalives take.
void HolderLock::end_dead_holder(const DatabaseHolder& holder, int locker) {
  static const auto log = qv::logger("quorvessan_world::store");
  auto ended = session_.ask("SELECT pg_terminate_backend($1)", {std::to_string(locker)});
  if (ended && Session::first_text(*ended) == "t") {
    log->warn(
        "database: the gateway that held the database ({}) is no longer running on this host; its session "
        "on the server (process {}) was ended",
        describe_holder(holder), locker);
  } else {
    log->warn(
        "database: the gateway that held the database ({}) is no longer running on this host, but its "
        "session on the server (process {}) could not be ended: {}",
        describe_holder(holder), locker, ended ? "the server refused" : ended.error());
  }
}

Result<HoldState> HolderLock::keep() {
  HoldState state;
  if (!hold_) return state;
  // A connection the server dropped (its restart) or a path gone silent shows on the round trip,
  // which holds the writer only a moment; after a loss the writes' own attempts come between the
  // checks', so that a check never keeps them waiting long.
  const bool probed = !session_.broken();
  if (probed) (void)session_.ask_within("SELECT 1", kProbeBound);
  if (session_.broken() &&
      (probed || session_.reconnect_failed_within(kReconnectPause) || !session_.reconnect_if_broken())) {
    state.kind = stopped_ ? HoldState::Kind::Lost : HoldState::Kind::Regaining;
    state.why = stopped_ ? stopped_->message()
                         : fmt::format("the database server does not answer: {}", session_.reconnect_error());
    return state;
  }
  if (!stopped_ && unheld_) retake();
  if (stopped_) {
    state.kind = HoldState::Kind::Lost;
    state.why = stopped_->message();
    if (auto named = read_holder(hold_->key); named && !(*named == hold_->me))
      state.holder = std::move(named);
    const std::optional<int> locker = locker_pid(hold_->key);
    state.free = locker && *locker == 0;
    return state;
  }
  if (unheld_) {
    state.kind = HoldState::Kind::Regaining;
    state.why = unheld_->message();
  }
  return state;
}

void HolderLock::release() {
  if (!hold_ || stopped_ || unheld_ || session_.broken()) return;
  (void)session_.ask(
      "DELETE FROM gateway_holder WHERE lock_key = $1 AND host = $2 AND pid = $3 AND since = $4",
      {std::to_string(hold_->key), hold_->me.host, std::to_string(hold_->me.pid), hold_->me.since});
  (void)session_.ask("SELECT pg_advisory_unlock($1)", {std::to_string(hold_->key)});
  hold_.reset();
}

Status HolderLock::ensure_held() {
  if (stopped_) return fail(Error(*stopped_));
  if (!unheld_) return {};
  retake();
  if (stopped_) return fail(Error(*stopped_));
  if (unheld_) return fail(Error(*unheld_));
  return {};
}

// Held by another process (another gateway started while this one's connection was down), the
// database is no longer this gateway's to write: it stops writing for good rather than write beside
// the other, whose world it no longer matches. Held still by this gateway's own earlier session,
// writes wait until it is taken.
void HolderLock::retake() {
  if (!hold_) return;
  const Hold& h = *hold_;
  const std::string key = std::to_string(h.key);
  if (orphans_.any()) orphans_.end();
  auto taken = session_.ask("SELECT pg_try_advisory_lock($1)", {key});
  if (!taken) {
    unheld_ = Error(fmt::format(
        "the database's lock could not be taken again after the connection was lost: {}", taken.error()));
    return;
  }
  if (Session::first_text(*taken) != "t") return judge_locker();
  auto holder = read_holder(h.key);
  if (holder && !(*holder == h.me)) {
    // Another gateway held it in between, and may have written: this one's world is stale.
    (void)session_.ask("SELECT pg_advisory_unlock($1)", {key});
    stop_writing("another gateway (" + describe_holder(*holder) +
                 ") used it while this gateway's connection was lost");
    return;
  }
  if (!holder) (void)record_holder(h.key, h.me);
  unheld_.reset();
}

// Who holds it: this process's earlier session, not yet ended, or someone else.
void HolderLock::judge_locker() {
  if (!hold_) return;
  const Hold& h = *hold_;
  const std::optional<int> locker = locker_pid(h.key);
  const int pid = locker.value_or(0);
  if (!locker || pid == 0 || orphans_.includes(pid)) {
    unheld_ = Error(
        "the database's lock is still held by this gateway's earlier connection, which the server has "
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

Status HolderLock::record_holder(int64_t key, const DatabaseHolder& me) {
  auto made = session_.ask(
      "CREATE TABLE IF NOT EXISTS gateway_holder (lock_key BIGINT PRIMARY KEY, host TEXT NOT NULL, pid "
      "BIGINT NOT "
      "NULL, since TEXT NOT NULL)");
  if (!made) return fail("record the database's holder: {}", made.error());
  auto written = session_.ask(
      "INSERT INTO gateway_holder (lock_key, host, pid, since) VALUES ($1, $2, $3, $4) ON CONFLICT "
      "(lock_key) DO "
      "UPDATE SET host = excluded.host, pid = excluded.pid, since = excluded.since",
      {std::to_string(key), me.host, std::to_string(me.pid), me.since});
  if (!written) return fail("record the database's holder: {}", written.error());
  return {};
}

std::optional<DatabaseHolder> HolderLock::read_holder(int64_t key) {
  auto row =
      session_.ask("SELECT host, pid, since FROM gateway_holder WHERE lock_key = $1", {std::to_string(key)});
  if (!row || PQntuples(row->get()) != 1) return std::nullopt;
  DatabaseHolder h;
  h.host = PQgetvalue(row->get(), 0, 0);
  const char* pid = PQgetvalue(row->get(), 0, 1);
  std::from_chars(pid, pid + std::char_traits<char>::length(pid), h.pid);
  h.since = PQgetvalue(row->get(), 0, 2);
  return h;
}

void HolderLock::stop_writing(const std::string& why) {
  static const auto log = qv::logger("quorvessan_world::store");
  stopped_ =
      Error(fmt::format("this gateway stopped writing to the database: {}. Restart it once the database is "
                        "its own again",
                        why));
  unheld_.reset();
  log->error("database: {}", stopped_->message());
}

}  // namespace qv::memory::pg
