#pragma once
// The one database connection of the process, opened at start-up and shared by every store.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/config/app_config.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway {

// The credential store entry holding the PostgreSQL server's password (service "quorvessan-world").
// Asked only when the login is given nowhere else: not by SURREAL_USER / SURREAL_PASS or the configured
// pair, not in the URL, not in PGPASSWORD.
inline constexpr std::string_view kDatabasePasswordEntry = "quorvessan_world.database.password";

struct DatabaseConnection {
  std::shared_ptr<memory::SqlMemoryStore> memory;  // conversation memory; owns the connection
  std::shared_ptr<memory::Database> db;            // the shared handle every store clones
  std::string backend;                             // short engine name for /health and the log
  std::string url;                                 // resolved; may hold credentials: log only redacted
};

// The database as the start-up log names it, by what actually serves it rather than by the URL's
// historical scheme: "sqlite file <path of the database file>", "sqlite in memory", or
// "<backend> server at <url without credentials>". `url` is the resolved one.
std::string describe_database(std::string_view url, std::string_view backend);

// Resolves the configured URL ("~/" of an embedded path expanded from `home`), opens it (an
// embedded folder and its parents are created) with its statements on `threads` and defines the
// memory tables. Logs the connection as `describe_database` names it. Any failure is returned: without
// its database the gateway does not start. `keyring` is where a server's password may be kept (see
// kDatabasePasswordEntry); none: it is not looked for there.
boost::asio::awaitable<Result<DatabaseConnection>> open_gateway_database(
    const config::AppConfig& config, std::string home, memory::DatabaseThreads threads,
    std::shared_ptr<credentials::KeyringStore> keyring = nullptr);

}  // namespace qv::gateway
