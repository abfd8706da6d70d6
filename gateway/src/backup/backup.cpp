/*
 * Exports the database, packs it with the configured data sources into one archive, uploads that
 * to an S3-compatible bucket and deletes the oldest backups beyond the kept number. A run goes
 * through export, archive, upload and prune in that order, and a failure before the prune ends it
 * with an error. Blocking file work is sent to the thread pool, while the coroutine's frame keeps
 * the data those jobs refer to. The daily loop repeats such runs, and a separate process-wide flag
 * lets one slot holder in at a time.
 */
#include "gateway/src/backup/backup.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/backup/server_export.hpp"
#include "memory/database.hpp"

namespace qv::gateway::backup {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kDailyPeriod{86'400};

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = qv::logger("quorvessan_world::backup");
  return logger;
}

// True while a BackupSlot is held. The daily loop does not take a slot, so the flag excludes only
// other slot seekers.
std::atomic<bool> g_admin_backup_busy{false};

// A folder only this user can enter, removed with everything in it when the guard ends.
class PrivateTempFolder {
 public:
  static Result<PrivateTempFolder> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail("find the temporary folder: {}", ec.message());
    std::string pattern = (base / "quorvessan-backup-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder with access for its
    // owner only, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail("create a temporary folder under {}", base.string());
    return PrivateTempFolder(pattern);
  }
  PrivateTempFolder(PrivateTempFolder&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path has no guaranteed value. Clearing it makes the old guard's destructor do
    // nothing, so the folder is removed once, by the last owner.
    other.path_.clear();
  }
  PrivateTempFolder& operator=(PrivateTempFolder&&) = delete;
  ~PrivateTempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which matters in a
    // destructor. The failure is ignored.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateTempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// An empty file gives an empty string, not an error: copying no characters marks `bytes` as
// failed, not `in`.
Result<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("open {}", file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail("read {}", file.string());
  return std::move(bytes).str();
}

// The engine's online export into a private temporary folder (removed afterwards), read whole.
asio::awaitable<Result<DatabaseExport>> export_to_file(memory::Database& db, asio::thread_pool& files,
                                                       bool on_server) {
  // Must live until the export has been read back, since its destructor deletes the file. Each
  // early return below also cleans up through it.
  auto folder = PrivateTempFolder::make();
  if (!folder) co_return fail(std::move(folder.error()));
  const std::string extension = on_server ? std::string(kServerExportSuffix) : std::string(".sqlite3");
  const fs::path target = folder->path() / ("export" + extension);
  Status exported;
  if (on_server) {
    exported = co_await export_server_database(db, target);
  } else {
    auto work = [target = target.string()](memory::DbConnection& connection) -> Status {
      // VACUUM INTO writes a consistent copy of a live SQLite database and refuses a target that
      // already has content. The fresh folder guarantees a new name.
      auto done = connection.execute("VACUUM INTO $1", {memory::DbValue{target}});
      if (!done) return fail(done.error());
      return {};
    };
    exported = co_await db.with_connection(work);
  }
  if (!exported) co_return fail(std::move(exported.error()));
  // Refers to `target` in this coroutine's frame, which stays alive while the read runs on the
  // pool.
  auto read = [&target] { return read_whole(target); };
  auto bytes = co_await run_blocking(files, std::move(read));
  if (!bytes) co_return fail(std::move(bytes.error()));
  co_return DatabaseExport{std::move(*bytes), extension};
}

// The start of an answer, for error texts.
std::string answer_excerpt(const std::string& body) {
  // The cut at 300 bytes can split a multi-byte character, so the conversion to valid UTF-8 comes
  // after it.
  return lossy_utf8(std::string_view(body).substr(0, 300));
}

// Deletes every key but the newest `kBackupsKept`. Never fails: what goes wrong is logged.
asio::awaitable<void> prune(HttpClient& http, const BackupConfig& config) {
  auto keys = co_await list_backup_keys(http, config);
  if (!keys) {
    log()->warn("backup listing for prune failed error={}", keys.error().message());
    co_return;
  }
  // Returning here also keeps the unsigned subtraction below from wrapping round when there are
  // fewer keys than the limit.
  if (keys->size() <= kBackupsKept) co_return;
  const size_t excess = keys->size() - kBackupsKept;
  // The listing is sorted ascending and the key names carry the upload time, so the oldest come
  // first. With three keys too many, indexes 0 to 2 are deleted; a failed delete does not stop the
  // rest.
  for (size_t i = 0; i < excess; ++i) {
    const std::string& key = (*keys)[i];
    std::string no_body;
    auto answer = co_await s3_request(http, config, "DELETE", key, "", std::move(no_body));
    if (!answer) {
      log()->warn("backup prune failed key={} error={}", key, answer.error().message());
    } else if (answer->status < 200 || answer->status > 299) {
      // A refused delete leaves the old backup in the bucket: the operator should hear of it.
      log()->warn("backup prune failed key={} error=s3 delete HTTP {}: {}", key, answer->status,
                  answer_excerpt(answer->body));
    }
  }
}

// Takes `daily` by value so the frame owns it for the loop's whole life; `run` holds raw pointers
// taken from it.
asio::awaitable<void> daily_loop(DailyBackup daily) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(daily.first_delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const BackupRun run{daily.db.get(), daily.http.get(), daily.files, system_clock(), daily.sources};
  while (true) {
    auto outcome = co_await run_backup(daily.config, run);
    if (outcome) {
      log()->info("daily backup complete key={} bytes={}", outcome->key, outcome->bytes);
    } else {
      // The whole chain: an outer step ("database export") alone would not say what went wrong.
      std::string message = outcome.error().joined();
      log()->warn("daily backup failed error={}", message);
      if (daily.alert) co_await daily.alert(std::move(message));
    }
    // Set after the run has ended, so the day is counted from there. A run that takes ten minutes
    // starts the next one 24 hours and ten minutes after its own start.
    timer.expires_after(kDailyPeriod);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::optional<BackupSlot> BackupSlot::try_acquire() {
  bool expected = false;
  // The test and the set are one atomic step, so of two racing callers exactly one gets the slot
  // and the other gets nullopt.
  if (!g_admin_backup_busy.compare_exchange_strong(expected, true)) return std::nullopt;
  return BackupSlot();
}

BackupSlot::BackupSlot(BackupSlot&& other) noexcept : held_(other.held_) {
  // Only the newest owner may release the flag; otherwise destroying the moved-from slot would
  // free it while a backup is still running.
  other.held_ = false;
}

BackupSlot::~BackupSlot() {
  if (held_) g_admin_backup_busy.store(false);
}

asio::awaitable<Result<DatabaseExport>> export_database(memory::Database& db, asio::thread_pool& files) {
  const bool on_server = is_server_database(db);
  // Refuses other backends before a temporary folder is made.
  if (!on_server && db.backend() != "sqlite")
    co_return fail("backups cannot export a {} database", db.backend());
  co_return co_await export_to_file(db, files, on_server);
}

// Cuts the keys out by plain text search. "<Key>b</Key><Key>a</Key>" gives "a", "b". A key without
// its closing tag runs to the next "<Key>" or the end of the text.
std::vector<std::string> keys_from_listing(std::string_view listing) {
  std::vector<std::string> keys;
  size_t pos = listing.find("<Key>");
  while (pos != std::string_view::npos) {
    // Skips the five characters of "<Key>".
    pos += 5;
    const size_t next = listing.find("<Key>", pos);
    std::string_view piece =
        listing.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    keys.emplace_back(piece.substr(0, piece.find("</Key>")));
    pos = next;
  }
  // Pruning relies on this order to find the oldest backups at the front.
  std::sort(keys.begin(), keys.end());
  return keys;
}

asio::awaitable<Result<std::vector<std::string>>> list_backup_keys(HttpClient& http,
                                                                   const BackupConfig& config) {
  std::string prefix(kBackupPrefix);
  std::string query = "list-type=2&prefix=";
  // S3 request signing expects a slash inside a query value as %2F; the prefix's other characters
  // are passed unchanged.
  for (char c : prefix) query += c == '/' ? std::string("%2F") : std::string(1, c);
  std::string no_body;
  auto answer = co_await s3_request(http, config, "GET", "/", query, std::move(no_body));
  if (!answer) co_return fail(std::move(answer.error()));
  if (answer->status != 200)
    co_return fail("s3 list HTTP {}: {}", answer->status, answer_excerpt(answer->body));
  co_return keys_from_listing(lossy_utf8(answer->body));
}

asio::awaitable<Result<std::string>> make_backup_archive(const BackupRun& run) {
  auto exported = co_await export_database(*run.db, *run.files);
  if (!exported) co_return fail(std::move(exported.error()).context("database export"));
  // The clock is read once, when the job is made, so time spent waiting for the pool does not
  // alter the archive's time.
  auto build = [&exported, &run, at = run.clock->now()] {
    return build_backup_archive("db/quorvessan" + exported->extension, exported->bytes, run.sources, at);
  };
  auto archive = co_await run_blocking(*run.files, std::move(build));
  if (!archive) co_return fail(std::move(archive.error()).context("archive the data folder"));
  co_return std::move(*archive);
}

asio::awaitable<Result<BackupOutcome>> run_backup(const BackupConfig& config, const BackupRun& run) {
  auto archive = co_await make_backup_archive(run);
  if (!archive) co_return fail(std::move(archive.error()));
  const std::string key =
      std::string(kBackupPrefix) + "main-" + amz_date(run.clock->now()) + std::string(kArchiveSuffix);
  // Taken now because the archive is moved into the request below.
  const uint64_t bytes = archive->size();

  auto answer = co_await s3_request(*run.http, config, "PUT", key, "", std::move(*archive));
  if (!answer) co_return fail(std::move(answer.error()));
  // S3-compatible stores answer a stored object with 200, 201 or 204.
  if (answer->status < 200 || answer->status > 299) {
    co_return fail("s3 put HTTP {}: {}", answer->status, answer_excerpt(answer->body));
  }
  // Reached only after a successful upload, so a failed one never costs an old backup. Prune
  // trouble is logged and leaves the outcome a success.
  co_await prune(*run.http, config);
  log()->info("database backup uploaded key={} bytes={}", key, bytes);
  co_return BackupOutcome{key, bytes};
}

void spawn_daily(const asio::any_io_executor& executor, DailyBackup daily) {
  // The strand keeps the loop's steps from running concurrently on a multi-threaded executor.
  // Detached means nobody awaits the loop, so failures are reported by its log and alert.
  asio::co_spawn(asio::make_strand(executor), daily_loop(std::move(daily)), asio::detached);
}

}  // namespace qv::gateway::backup
