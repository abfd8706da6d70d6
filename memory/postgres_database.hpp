#pragma once
// The PostgreSQL backend of `Database`; reached through `open_database`. libpq stays inside its
// source file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "memory/database.hpp"

namespace qv::memory {

// The engine name the PostgreSQL backend reports.
inline constexpr std::string_view kPostgresBackend = "postgresql";

// Whether `url` names a PostgreSQL server ("postgres://" or "postgresql://", any letter case).
bool is_postgres_url(std::string_view url);

// Opens the database `url` names as `open_database` does, signing in to a server with `login` when
// given (else as the URL and libpq's own variables and password file say).
Result<std::shared_ptr<Database>> open_database_as(std::string_view url, DatabaseThreads threads,
                                                   const std::optional<DbLogin>& login);

// Connects to the server `url` names ("postgres://…" or "postgresql://…", as libpq reads them).
// `login`, when given, beats a user and password in the URL (a login with an empty user keeps the
// URL's user); without either libpq's own variables
// and password file apply. One writer connection makes every change, grouped as the SQLite backend
// groups them; reads run on read-only connections beside it, up to twice `threads.readers` kept
// open. Error texts never carry the password.
Result<std::shared_ptr<Database>> open_postgres_database(std::string_view url,
                                                         const std::optional<DbLogin>& login,
                                                         DatabaseThreads threads);

// How the server's own programs (pg_dump) reach the database `db` is connected to: libpq
// connection keywords without the password, and the password apart, for the PGPASSWORD variable of
// the program's environment (never its command line). None when `db` is not on a PostgreSQL server.
struct PostgresConnectionInfo {
  std::string conninfo;
  std::string password;
};
std::optional<PostgresConnectionInfo> postgres_connection_info(const Database& db);

}  // namespace qv::memory
