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
// when `file` is empty. A file gets read connections of its own beside the writer, opened as queries
// need them; an in-memory database is one connection, so its queries go to the writer.
Result<std::shared_ptr<Database>> open_sqlite_database(const std::optional<std::filesystem::path>& file,
                                                       DatabaseThreads threads);

}  // namespace qv::memory
