#pragma once
// Off-box backups: the backup archive (home_archive.hpp: an online copy of the gateway's database,
// the SQLite file's or pg_dump's custom-format export of a PostgreSQL server, with the vaults, the
// mirror, the uploads and the sealed secret store) is uploaded to an S3-compatible bucket as
// "<kBackupPrefix>main-<UTC time>.tar", and the bucket is pruned to the newest 14 backups (older
// gateways' bare database objects, "….sqlite3" and "….pgdump", take part in the same order). One
// run serves both the admin endpoint and the daily loop; the two may overlap (their keys differ by
// the time stamp), while the admin endpoint allows one of its own at a time (BackupSlot).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/backup/home_archive.hpp"
#include "gateway/src/backup/s3_client.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::memory {
class Database;
}  // namespace qv::memory

namespace qv::gateway::backup {

inline constexpr std::string_view kBackupPrefix = "quorvessan-world/";
inline constexpr size_t kBackupsKept = 14;
// The suffix of every backup object this gateway uploads.
inline constexpr std::string_view kArchiveSuffix = ".tar";

struct BackupOutcome {
  std::string key;
  uint64_t bytes = 0;
};

// Held by an admin-started run; a second `try_acquire` fails until it is released.
class BackupSlot {
 public:
  // A slot when no other admin run holds one; nothing while one is busy.
  static std::optional<BackupSlot> try_acquire();
  BackupSlot(BackupSlot&& other) noexcept;
  BackupSlot& operator=(BackupSlot&&) = delete;
  ~BackupSlot();

 private:
  BackupSlot() = default;
  bool held_ = true;
};

// A whole database as one file.
struct DatabaseExport {
  std::string bytes;
  std::string extension;  // ".sqlite3" or ".pgdump"
};

// The database's online export, whatever engine holds it: SQLite writes a consistent copy with
// VACUUM INTO (into a private temporary folder, removed afterwards) while the database stays in
// use; a PostgreSQL server is exported by pg_dump. Other engines fail. File reads run on `files`.
boost::asio::awaitable<Result<DatabaseExport>> export_database(memory::Database& db,
                                                               boost::asio::thread_pool& files);

// The keys under the backup prefix, in ascending byte order (first page of the listing only).
// Fails on a transport error or a status other than 200 ("s3 list HTTP <status>: <start of body>").
boost::asio::awaitable<Result<std::vector<std::string>>> list_backup_keys(HttpClient& http,
                                                                          const BackupConfig& config);

// The keys in `listing` (each <Key> element's text as it stands, no entity decoding), sorted.
std::vector<std::string> keys_from_listing(std::string_view listing);

struct BackupRun {
  memory::Database* db = nullptr;             // never null
  HttpClient* http = nullptr;                 // never null
  boost::asio::thread_pool* files = nullptr;  // never null
  std::shared_ptr<Clock> clock = system_clock();
  BackupSources sources{};  // an empty path: that folder is not taken
};

// The archive of one backup (home_archive.hpp), the database export taken first. Reads files on
// `run.files`.
boost::asio::awaitable<Result<std::string>> make_backup_archive(const BackupRun& run);

// One backup: the archive, its upload (any 2xx is a stored object; otherwise "s3 put HTTP <status>:
// <start of the answer>"), then prune to the newest 14. A failed listing ("backup listing for
// prune failed") or delete ("backup prune failed", also for a refused delete) is only logged. Logs
// "database backup uploaded" on success; `bytes` is the size of the uploaded archive.
boost::asio::awaitable<Result<BackupOutcome>> run_backup(const BackupConfig& config, const BackupRun& run);

// Told the outermost message of a failed daily run; awaited before the loop sleeps.
using BackupFailureAlert = std::function<boost::asio::awaitable<void>(std::string message)>;

struct DailyBackup {
  BackupConfig config;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<HttpClient> http;
  boost::asio::thread_pool* files = nullptr;  // outlives the loop
  BackupSources sources{};
  std::chrono::seconds first_delay{120};
  BackupFailureAlert alert;  // may be empty
};

// Starts the daily loop, detached: after `first_delay`, one run every 86,400 s counted from the end
// of the previous one; "daily backup complete" or "daily backup failed" (then the alert). Never ends.
void spawn_daily(const boost::asio::any_io_executor& executor, DailyBackup daily);

}  // namespace qv::gateway::backup
