#pragma once
// One gateway per SQLite database: a lock on the database file itself, and a side file that only
// describes its holder. Internal to the SQLite backend.
//
// The lock is an exclusive open-file-description lock on one byte of the database file that SQLite
// never locks (its own locks lie from the 1 GiB mark up to 512 bytes past it), held for the
// handle's life: the kernel lets it go when the process ends however it ends, nobody clears it by
// removing a file, and SQLite's own locks are untouched (they are process locks on other bytes).
// The side file `gateway.lock` beside the database names the holder for the message of a process
// refused; with the side file removed, that holder is read from the database's `gateway_holder`
// row, which the holder writes when it takes the database.

#include <filesystem>
#include <optional>

#include "common/files.hpp"
#include "common/result.hpp"
#include "memory/database.hpp"

namespace qv::memory::detail {

// Takes the lock on `database_file` into `held` and writes `me` into the side file `lock_path`.
// Nothing when taken; the holder (as the side file names it, or empty) when another holds it,
// with `lock` saying which lock refused.
Result<std::optional<DatabaseHolder>> lock_database_file(const std::filesystem::path& database_file,
                                                         const std::filesystem::path& lock_path,
                                                         const DatabaseHolder& me, FileDescriptor& held);

// The statements that keep the holder's row, and read it, in the database itself.
inline constexpr const char* kSqliteHolderTable =
    "CREATE TABLE IF NOT EXISTS gateway_holder (lock_key INTEGER PRIMARY KEY, host TEXT NOT NULL, pid "
    "INTEGER NOT "
    "NULL, since TEXT NOT NULL)";
inline constexpr const char* kSqliteWriteHolder =
    "INSERT OR REPLACE INTO gateway_holder (lock_key, host, pid, since) VALUES (1, $1, $2, $3)";
inline constexpr const char* kSqliteReadHolder =
    "SELECT host, pid, since FROM gateway_holder WHERE lock_key = 1";

}  // namespace qv::memory::detail
