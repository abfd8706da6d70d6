#pragma once
// The SQLite backend of `Database`; reached through `open_database`.

#include <filesystem>
#include <memory>
#include <optional>

#include "memory/database.hpp"

namespace qv::memory {

// The engine name the SQLite backend reports, and the memory backend this build serves.
inline constexpr std::string_view kSqliteBackend = "sqlite";

// Opens (creating when missing) the SQLite file `file` in WAL mode, or a private in-memory database
// when `file` is empty. Statements run on `pool`.
Result<std::shared_ptr<Database>> open_sqlite_database(const std::optional<std::filesystem::path>& file,
                                                       boost::asio::thread_pool& pool);

}  // namespace qv::memory
