#pragma once
// Off-box database backups: a consistent copy of the gateway's SQLite database, or pg_dump's export
// of its PostgreSQL database, is uploaded to an S3-compatible bucket as
// "<kBackupPrefix>main-<UTC time>.sqlite3" (or ".pgdump"), and the bucket is pruned to the newest 14
// backups. Used by the admin endpoint and by the daily backup loop; one run at a time in the
// whole process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::memory {
class Database;
}  // namespace qv::memory

namespace qv::gateway::backup {

inline constexpr std::string_view kBackupPrefix = "quorvessan-world/";
inline constexpr size_t kBackupsKept = 14;

struct BackupConfig {
  std::string scheme;  // "https" unless the endpoint names another
  std::string host;    // host[:port], trailing "/" removed
  std::string bucket;
  std::string region;  // "auto" when not set
  std::string access_key_id;
  std::string secret_access_key;

  // Read from BACKUP_S3_ENDPOINT, BACKUP_S3_BUCKET, BACKUP_S3_REGION, BACKUP_S3_ACCESS_KEY_ID and
  // BACKUP_S3_SECRET_ACCESS_KEY at each call; nothing when a required one is missing or blank.
  static std::optional<BackupConfig> from_env();
};

struct BackupOutcome {
  std::string key;
  uint64_t bytes = 0;
};

// Held while a run is in progress; a second `try_acquire` fails until it is released.
class BackupSlot {
 public:
  // A slot when no other run holds one; nothing while one is busy.
  static std::optional<BackupSlot> try_acquire();
  BackupSlot(BackupSlot&& other) noexcept;
  BackupSlot& operator=(BackupSlot&&) = delete;
  ~BackupSlot();

 private:
  BackupSlot() = default;
  bool held_ = true;
};

// One backup: export the database (SQLite's VACUUM INTO a private temporary folder), upload it,
// prune the bucket, remove the temporary copy. Fails when the database is not SQLite, the export
// fails or the upload fails; a failed listing or delete during pruning is only logged ("backup
// listing for prune failed", "backup prune failed"). Logs "database backup uploaded" on success.
// The caller holds a `BackupSlot`. The transfers run on `transfers`.
boost::asio::awaitable<Result<BackupOutcome>> run_backup(const BackupConfig& config, memory::Database& db,
                                                         std::shared_ptr<Clock> clock,
                                                         boost::asio::thread_pool& transfers);

}  // namespace qv::gateway::backup
