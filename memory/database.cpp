/*
 * Picks and opens the database a URL names, and holds what the SQLite and PostgreSQL back ends
 * share: typed reading of cells, default behaviour, wording of errors and the record of schema
 * versions. A URL is sorted by `database_kind`; in-memory and folder URLs open SQLite, and the
 * remaining ones must be PostgreSQL or are refused. Schema work is passed as a function to
 * `Database::transaction`, which runs it on a connection, and its results come back through
 * captured variables.
 */
#include "memory/database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "memory/postgres_database.hpp"
#include "memory/sqlite_database.hpp"

namespace qv::memory {

// The first matching group wins, so the order of the tests matters. The error is lowered before
// the search, which means that the phrases listed here must be in lower case: "FATAL: the database
// system is starting up" matches "the database system is" and gives "the database server does not
// answer". The result is a view of a literal or of `otherwise`, so the text behind `otherwise`
// must outlive it.
std::string_view failure_cause(std::string_view error, std::string_view otherwise) {
  const std::string text = ascii_lower(error);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (any({"stopped writing to the database"})) return "another gateway holds the database";
  if (any({"disk is full", "no space left", "disk full", "could not extend file",
           "could not write to file"})) {
    return "no space left on the disk";
  }
  if (any({"readonly database", "read-only file system", "read-only", "permission denied"})) {
    return "the data folder cannot be written to";
  }
  // Before the bounds below: a wait for a lock that ran out is no silent server.
  if (lock_held_by_another(error)) return "another session of the database server holds a lock on its table";
  if (any({"connection to the database was lost", "could not connect", "connection refused",
           "server closed the connection", "no connection to the server", "terminating connection",
           "the database system is", "timed out", "timeout", "sent no answer"})) {
    return "the database server does not answer";
  }
  if (any({"database is locked", "database is busy", "deadlock"})) return "the database is busy";
  return otherwise;
}

// Gaps are filled one by one: an empty host with pid 42 and no time reads "host unknown, pid 42,
// since an unknown time". Only when host and pid are both missing is the whole text replaced.
std::string describe_holder(const DatabaseHolder& holder) {
  if (holder.host.empty() && holder.pid == 0) return "a process that did not record who it is";
  return fmt::format("host {}, pid {}, since {}", holder.host.empty() ? "unknown" : holder.host, holder.pid,
                     holder.since.empty() ? "an unknown time" : holder.since);
}

DbConnection::~DbConnection() = default;

// Gives each statement its own savepoint, so a failing one is undone without losing those before
// it. Outcomes stand in the order of the statements, failures included. The outer result is an
// error only when a savepoint command itself fails, and the outcomes so far are then dropped.
// PostgreSQL accepts SAVEPOINT only inside an open transaction.
Result<std::vector<Result<uint64_t>>> DbConnection::execute_each(const std::vector<DbStatement>& statements) {
  std::vector<Result<uint64_t>> outcomes;
  outcomes.reserve(statements.size());
  for (const auto& statement : statements) {
    if (auto s = execute("SAVEPOINT qv_each"); !s) return tl::unexpected(std::move(s.error()));
    Result<uint64_t> r = execute(statement.sql, statement.params);
    if (!r) {
      // PostgreSQL refuses further commands after an error until this rollback. It leaves the
      // savepoint in place, so the RELEASE below is needed on both paths and keeps savepoints from
      // piling up.
      if (auto s = execute("ROLLBACK TO qv_each"); !s) return tl::unexpected(std::move(s.error()));
    }
    if (auto s = execute("RELEASE qv_each"); !s) return tl::unexpected(std::move(s.error()));
    outcomes.push_back(std::move(r));
  }
  return outcomes;
}
Database::~Database() = default;

// By default a short transaction is an ordinary one; the work goes to `transaction` unchanged.
boost::asio::awaitable<Status> Database::short_transaction(std::function<Status(DbConnection&)> work) {
  return transaction(std::move(work));
}

boost::asio::awaitable<Status> Database::begin_setup() {
  co_return Status{};
}

boost::asio::awaitable<Status> Database::end_setup() {
  co_return Status{};
}

// The default ignores the holder it is given and succeeds with an empty optional.
boost::asio::awaitable<Result<std::optional<DatabaseHolder>>> Database::hold(DatabaseHolder) {
  co_return std::optional<DatabaseHolder>{};
}

boost::asio::awaitable<Result<HoldState>> Database::keep_hold() {
  co_return HoldState{};
}

void Database::on_outcome_learned(OutcomeListener) {}

// Recognises the error by a marker phrase in its text, case included, so code that wraps such an
// error must keep the phrase intact.
bool commit_outcome_unknown(std::string_view error) {
  return error.find(kCommitOutcomeUnknown) != std::string_view::npos;
}

bool lock_held_by_another(std::string_view error) {
  return error.find(kLockHeldByAnother) != std::string_view::npos;
}

// A column past the end of the row counts as null, so a short row needs no check by the caller.
bool DbRow::is_null(size_t i) const {
  return i >= cells.size() || std::holds_alternative<std::monostate>(cells[i]);
}

// Gives a null pointer for a missing column, a null cell and a cell of another type alike. The
// pointer leads into the row and is good only while its cells stay unchanged.
const std::string* DbRow::text(size_t i) const {
  if (i >= cells.size()) return nullptr;
  return std::get_if<std::string>(&cells[i]);
}

// The fallback is static because a reference is returned. When the cell does hold text the
// reference points into `row`, so the row must outlive its use.
const std::string& content_text(const DbRow& row, size_t i) {
  static const std::string kEmptyObject = "{}";
  const std::string* text = row.text(i);
  return text ? *text : kEmptyObject;
}

// Nothing is converted: a cell holding the text "7" gives no integer.
std::optional<int64_t> DbRow::integer(size_t i) const {
  if (i >= cells.size()) return std::nullopt;
  if (auto* v = std::get_if<int64_t>(&cells[i])) return *v;
  return std::nullopt;
}

const Blob* DbRow::blob(size_t i) const {
  if (i >= cells.size()) return nullptr;
  return std::get_if<Blob>(&cells[i]);
}

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// mkdir -p with mode 0700 for the folders it creates, each synced into its parent: the database's
// commits are durable only once the folder holding its files is.
Status make_private_dirs(const std::filesystem::path& dir) {
  if (auto made = make_folders(dir, 0700); !made) {
    return fail("create database folder {}: {}", made.error().path.string(),
                std::strerror(made.error().code));
  }
  return {};
}

}  // namespace

std::optional<EmbeddedUrlParts> embedded_file_url_parts(std::string_view url) {
  // Longest first, so a scheme that prefixes another never shadows it.
  for (std::string_view scheme : {"surrealkv://", "rocksdb://", "file://"}) {
    if (starts_with_ci(url, scheme)) {
      return EmbeddedUrlParts{std::string(url.substr(0, scheme.size())),
                              std::string(url.substr(scheme.size()))};
    }
  }
  return std::nullopt;
}

// `Server` is the answer for whatever is not recognised, a mistyped scheme included;
// `open_database_as` then rejects what is not PostgreSQL.
DatabaseKind database_kind(std::string_view url) {
  if (ascii_lower(url) == "memory" || starts_with_ci(url, "mem://")) return DatabaseKind::InMemory;
  if (embedded_file_url_parts(url)) return DatabaseKind::EmbeddedFile;
  return DatabaseKind::Server;
}

// Expands only a leading `~/` in folder URLs and returns other URLs as they came. With home
// `/home/u/`, the path `~/db` becomes `/home/u/db`: trailing slashes of the home are removed, and
// `substr(1)` drops the tilde but keeps its slash.
std::string resolve_database_url(std::string_view url, std::string_view home) {
  auto parts = embedded_file_url_parts(url);
  if (!parts) return std::string(url);
  if (parts->path.starts_with("~/")) {
    std::string h(home);
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return parts->scheme + h + parts->path.substr(1);
  }
  return parts->scheme + parts->path;
}

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t authority_start = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto authority = url.substr(authority_start, authority_end - authority_start);
  // The last `@` separates the login from the host, so one inside the password is removed with it:
  // `u:p@q@h` leaves `h`.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(authority.substr(at + 1)) +
         std::string(url.substr(authority_end));
}

// User and password are settled separately, with the environment before the configuration, so one
// half may come from each. Without a complete pair the result is empty, unless the local fallback
// applies.
std::optional<DbLogin> database_server_login(std::string_view url,
                                             const std::optional<std::string>& configured_user,
                                             const std::optional<std::string>& configured_password,
                                             const char* user_variable, const char* password_variable,
                                             const DbLogin& local_fallback) {
  if (database_kind(url) != DatabaseKind::Server) return std::nullopt;
  const char* user_env = user_variable ? std::getenv(user_variable) : nullptr;
  const char* pass_env = password_variable ? std::getenv(password_variable) : nullptr;
  // A variable that is unset or holds only blanks does not count, and other values lose their
  // surrounding blanks.
  auto counted = [](const char* v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t(trim_ascii(v));
    if (t.empty()) return std::nullopt;
    return t;
  };
  auto user = counted(user_env);
  if (!user) user = configured_user;
  auto pass = counted(pass_env);
  if (!pass) pass = configured_password;
  if (user && pass) return DbLogin{*user, *pass};
  auto l = ascii_lower(url);
  // This looks at the raw variables, so one set to blanks, though passed over above, still rules
  // out the fallback. A half-given login also gets none.
  if (!configured_user && !configured_password && !user_env && !pass_env &&
      (l.find("127.0.0.1") != std::string::npos || l.find("localhost") != std::string::npos)) {
    return local_fallback;
  }
  return std::nullopt;
}

bool is_postgres_url(std::string_view url) {
  return starts_with_ci(url, "postgres://") || starts_with_ci(url, "postgresql://");
}

Result<std::shared_ptr<Database>> open_database(std::string_view url, DatabaseThreads threads) {
  return open_database_as(url, threads, std::nullopt);
}

// The login matters to PostgreSQL alone. Messages show the URL through `redact_url`, since it may
// carry a password.
Result<std::shared_ptr<Database>> open_database_as(std::string_view url, DatabaseThreads threads,
                                                   const std::optional<DbLogin>& login) {
  switch (database_kind(url)) {
    case DatabaseKind::InMemory:
      return open_sqlite_database(std::nullopt, threads);
    case DatabaseKind::EmbeddedFile: {
      const auto read = embedded_file_url_parts(url);
      if (!read || read->path.empty()) return fail("database URL {} names no folder", redact_url(url));
      const auto& parts = *read;
      std::filesystem::path dir(parts.path);
      // SQLite creates a missing database file but not its folder, so the folder has to exist
      // first.
      if (auto s = make_private_dirs(dir); !s) return fail(std::move(s.error()));
      return open_sqlite_database(dir / kSqliteFileName, threads);
    }
    case DatabaseKind::Server:
      break;
  }
  if (is_postgres_url(url)) return open_postgres_database(url, login, threads);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return fail("unsupported database URL {}: expected file://, memory or postgres://", redact_url(url));
  }
  return fail("unsupported database URL scheme `{}` in {}", ascii_lower(url.substr(0, scheme_end)),
              redact_url(url));
}

// The statements run at each call, whatever version is stored, so they must bear repeating.
boost::asio::awaitable<Status> define_schema(Database& db, std::string component, int64_t version,
                                             std::vector<std::string> statements, std::string label) {
  static const auto log = qv::logger("quorvessan_world::store");
  std::vector<std::string> warnings;
  // Capturing by reference works because this coroutine's frame, which owns `statements` and
  // `warnings`, stays alive while it waits for the transaction.
  std::function<Status(DbConnection&)> work = [&](DbConnection& c) -> Status {
    // Reaching the database at all is what may fail the step; single statements only warn.
    if (auto s = c.execute(
            "CREATE TABLE IF NOT EXISTS schema_version (component TEXT PRIMARY KEY, version BIGINT NOT NULL, "
            "updated_at TEXT NOT NULL)");
        !s) {
      return fail(std::move(s.error()));
    }
    for (const auto& stmt : statements) {
      if (auto s = c.execute(stmt); !s) warnings.push_back(s.error().joined());
    }
    // The row changes only with the version: a start of a home whose schema is current then writes
    // nothing, where rewriting every store's row cost it a durable commit or three before it could serve.
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // With version 3 stored, giving 3 leaves the row alone, while 4 and 2 both replace it, since
    // the test is for a difference and not for a higher number. `updated_at` thus tells when the
    // version last changed.
    auto s = c.execute(
        "INSERT INTO schema_version (component, version, updated_at) VALUES ($1, $2, $3) "
        "ON CONFLICT (component) DO UPDATE SET version = excluded.version, updated_at = excluded.updated_at "
        "WHERE schema_version.version <> excluded.version",
        {component, version, format_rfc3339(now)});
    if (!s) warnings.push_back(s.error().joined());
    return {};
  };
  // Built before the co_await: g++ 12 mishandles lambdas inside co_await expressions. One
  // transaction: a store's tables appear together, with one flush.
  auto status = co_await db.transaction(std::move(work));
  for (const auto& w : warnings) log->warn("{} schema warning: {}", label, w);
  co_return status;
}

// An empty optional means that no version is recorded for the component, which is distinct from a
// failed read.
boost::asio::awaitable<Result<std::optional<int64_t>>> schema_version(Database& db, std::string component) {
  std::optional<int64_t> found;
  std::function<Status(DbConnection&)> work = [&](DbConnection& c) -> Status {
    // On a new database the table may not exist yet, and the SELECT would then fail instead of
    // finding no row.
    auto made = c.execute(
        "CREATE TABLE IF NOT EXISTS schema_version (component TEXT PRIMARY KEY, version BIGINT NOT NULL, "
        "updated_at TEXT NOT NULL)");
    if (!made) return fail(std::move(made.error()));
    auto rows = c.query("SELECT version FROM schema_version WHERE component = $1", {component});
    if (!rows) return fail(std::move(rows.error()));
    if (!rows->empty()) found = (*rows)[0].integer(0);
    return {};
  };
  auto status = co_await db.transaction(std::move(work));
  if (!status) co_return fail(std::move(status.error()));
  co_return found;
}

// Splits at the first colon only, so `t:a:b` gives `a:b`, and removes backticks around the key. An
// id without a colon comes back whole, backticks included.
std::string record_id_key(std::string_view record_id) {
  auto colon = record_id.find(':');
  if (colon == std::string_view::npos) return std::string(record_id);
  auto key = record_id.substr(colon + 1);
  while (!key.empty() && key.front() == '`') key.remove_prefix(1);
  while (!key.empty() && key.back() == '`') key.remove_suffix(1);
  return std::string(key);
}

// Writes the lowest byte first whatever the machine's byte order, so stored blobs can be read on
// another one. 1.0f has the bits 0x3F800000 and becomes the bytes 00 00 80 3F.
Blob floats_to_blob(const std::vector<float>& v) {
  Blob b;
  b.bytes.resize(v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t u;
    // Copies the bit pattern; a cast would convert the number instead.
    std::memcpy(&u, &v[i], 4);
    for (int k = 0; k < 4; ++k) b.bytes[i * 4 + k] = static_cast<uint8_t>(u >> (8 * k));
  }
  return b;
}

// Reverses `floats_to_blob`. A blob of 10 bytes is refused, not cut to two floats, and an empty
// blob gives an empty list.
Result<std::vector<float>> blob_to_floats(const Blob& b) {
  if (b.bytes.size() % 4 != 0)
    return fail("embedding blob of {} bytes is not a list of 32-bit floats", b.bytes.size());
  std::vector<float> v(b.bytes.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t u = 0;
    // Widened before the shift, because a byte would otherwise be promoted to a signed int, whose
    // sign bit a shift by 24 can reach.
    for (int k = 0; k < 4; ++k) u |= static_cast<uint32_t>(b.bytes[i * 4 + k]) << (8 * k);
    std::memcpy(&v[i], &u, 4);
  }
  return v;
}

// Absent text is stored as null, while an empty string stays an empty string.
DbValue text_or_null(const std::optional<std::string>& text) {
  if (text) return *text;
  return std::monostate{};
}

}  // namespace qv::memory
