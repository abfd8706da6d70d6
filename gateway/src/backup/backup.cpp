#include "gateway/src/backup/backup.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/backup/s3_client.hpp"
#include "gateway/src/backup/server_export.hpp"
#include "memory/database.hpp"

namespace qv::gateway::backup {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = qv::logger("quorvessan_world::backup");
  return logger;
}

std::atomic<bool> g_backup_busy{false};

std::string trimmed_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  std::string_view text(value);
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A folder only this user can enter, removed with everything in it when the guard ends.
class PrivateTempFolder {
 public:
  static Result<PrivateTempFolder> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail("find the temporary folder: {}", ec.message());
    std::string pattern = (base / "quorvessan-backup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail("create a temporary folder under {}", base.string());
    return PrivateTempFolder(pattern);
  }
  PrivateTempFolder(PrivateTempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateTempFolder& operator=(PrivateTempFolder&&) = delete;
  ~PrivateTempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateTempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Deletes every key but the newest `kBackupsKept` (keys sort by their time stamp). Never fails.
void prune(const S3Client& client) {
  auto keys = client.list_keys(std::string(kBackupPrefix));
  if (!keys) {
    log()->warn("backup listing for prune failed error={}", keys.error().joined());
    return;
  }
  std::sort(keys->begin(), keys->end());
  if (keys->size() <= kBackupsKept) return;
  size_t excess = keys->size() - kBackupsKept;
  for (size_t i = 0; i < excess; ++i) {
    if (auto deleted = client.delete_object((*keys)[i]); !deleted) {
      log()->warn("backup prune failed key={} error={}", (*keys)[i], deleted.error().joined());
    }
  }
}

}  // namespace

std::optional<BackupConfig> BackupConfig::from_env() {
  BackupConfig config;
  std::string endpoint = trimmed_env("BACKUP_S3_ENDPOINT");
  config.bucket = trimmed_env("BACKUP_S3_BUCKET");
  config.region = trimmed_env("BACKUP_S3_REGION");
  config.access_key_id = trimmed_env("BACKUP_S3_ACCESS_KEY_ID");
  config.secret_access_key = trimmed_env("BACKUP_S3_SECRET_ACCESS_KEY");
  if (endpoint.empty() || config.bucket.empty() || config.access_key_id.empty() ||
      config.secret_access_key.empty()) {
    return std::nullopt;
  }
  if (config.region.empty()) config.region = "auto";
  if (size_t sep = endpoint.find("://"); sep != std::string::npos) {
    config.scheme = endpoint.substr(0, sep);
    config.host = endpoint.substr(sep + 3);
  } else {
    config.scheme = "https";
    config.host = endpoint;
  }
  while (!config.host.empty() && config.host.back() == '/') config.host.pop_back();
  if (config.host.empty()) return std::nullopt;
  return config;
}

std::optional<BackupSlot> BackupSlot::try_acquire() {
  bool expected = false;
  if (!g_backup_busy.compare_exchange_strong(expected, true)) return std::nullopt;
  return BackupSlot();
}

BackupSlot::BackupSlot(BackupSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }

BackupSlot::~BackupSlot() {
  if (held_) g_backup_busy.store(false);
}

asio::awaitable<Result<BackupOutcome>> run_backup(const BackupConfig& config, memory::Database& db,
                                                  std::shared_ptr<Clock> clock,
                                                  asio::thread_pool& transfers) {
  const bool on_server = is_server_database(db);
  if (!on_server && db.backend() != "sqlite") {
    co_return fail("backups export the embedded SQLite database or a PostgreSQL server; this gateway runs on {}",
                   db.backend());
  }
  auto folder = PrivateTempFolder::make();
  if (!folder) co_return fail(folder.error().context("database export"));
  const std::string suffix = on_server ? std::string(kServerExportSuffix) : std::string(".sqlite3");
  fs::path export_file = folder->path() / ("export" + suffix);

  Status exported;
  if (on_server) {
    exported = co_await export_server_database(db, export_file);
  } else {
    // VACUUM INTO writes a consistent, compacted copy while the database stays in use.
    auto work = [target = export_file.string()](memory::DbConnection& connection) -> Status {
      auto done = connection.execute("VACUUM INTO $1", {memory::DbValue{target}});
      if (!done) return fail(done.error());
      return {};
    };
    exported = co_await db.with_connection(work);
  }
  if (!exported) co_return fail(exported.error().context("database export"));

  std::string key = std::string(kBackupPrefix) + "main-" + amz_date(clock->now()) + suffix;
  S3Endpoint endpoint{config.scheme, config.host, config.bucket, config.region,
                      S3Credentials{config.access_key_id, config.secret_access_key}};
  auto client = std::make_shared<S3Client>(std::move(endpoint), clock);

  auto upload = [client, key, export_file]() -> Result<uint64_t> {
    std::error_code ec;
    uint64_t bytes = fs::file_size(export_file, ec);
    if (ec) return fail("size of the export: {}", ec.message());
    if (auto put = client->put_file(key, export_file); !put) return fail(put.error());
    prune(*client);
    return bytes;
  };
  Result<uint64_t> uploaded = co_await run_blocking(transfers, std::move(upload));
  if (!uploaded) co_return fail(uploaded.error());

  log()->info("database backup uploaded key={} bytes={}", key, *uploaded);
  co_return BackupOutcome{key, *uploaded};
}

}  // namespace qv::gateway::backup
