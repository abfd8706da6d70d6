#pragma once
// The one database connection of the process, opened at start-up and shared by every store.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/config/app_config.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway {

struct DatabaseConnection {
  std::shared_ptr<memory::SqlMemoryStore> memory;  // conversation memory; owns the connection
  std::shared_ptr<memory::Database> db;            // the shared handle every store clones
  std::string backend;                             // short engine name for /health and the log
  std::string url;                                 // resolved; may hold credentials: log only redacted
};

// Resolves the configured URL ("~/" of an embedded path expanded from `home`), opens it (an
// embedded folder and its parents are created) with its statements on `threads` and defines the
// memory tables. Logs the connection with the URL's credentials removed. Any failure is returned: without
// its database the gateway does not start.
boost::asio::awaitable<Result<DatabaseConnection>> open_gateway_database(const config::AppConfig& config,
                                                                         std::string home,
                                                                         memory::DatabaseThreads threads);

}  // namespace qv::gateway
