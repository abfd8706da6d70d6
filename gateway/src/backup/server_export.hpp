#pragma once
// The export of a database that lives on a PostgreSQL server: pg_dump's custom format, the form
// pg_restore reads. Used by every backup of a gateway on a server, in place of the embedded file's copy.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::memory {
class Database;
}  // namespace qv::memory

namespace qv::gateway::backup {

// The file suffix of a server export.
inline constexpr std::string_view kServerExportSuffix = ".pgdump";

// Whether `db` is on a PostgreSQL server, so that its backups are server exports.
bool is_server_database(const memory::Database& db);

// Writes a consistent dump of the database `db` is connected to into `file` with pg_dump, run
// through the process helper with the password in its environment only. Fails with pg_dump's own
// words when it fails (never the password), or when `db` is not on a server.
boost::asio::awaitable<Status> export_server_database(const memory::Database& db, std::filesystem::path file);

}  // namespace qv::gateway::backup
