/*
 * Brings up the wake loop first and unconditionally, then the daily backup if its settings are
 * found. The returned object holds just the wake loop, which is what stop() waits for; the backup
 * task is handed everything it needs and runs detached from it.
 */
#include "gateway/src/startup/host_services.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/backup/backup.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/ops/alerts.hpp"
#include "gateway/src/ops/wake.hpp"
#include "gateway/src/startup/startup_log.hpp"

namespace qv::gateway {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kWakePeriod{60};
constexpr std::chrono::seconds kBackupFirstDelay{120};

// The first daily run waits this long, so that start-up is not slowed by an export.
std::chrono::seconds backup_first_delay() {
  const char* raw = std::getenv("QUORVESSAN_WORLD_BACKUP_FIRST_DELAY_SECS");
  if (raw == nullptr) return kBackupFirstDelay;
  // The whole text must be an unsigned number: "90" gives 90 seconds and "0" no delay, while
  // "90s", "-5" or blank text log a warning and give 120.
  std::string_view text = trim_ascii(raw);
  unsigned long secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    startup_log()->warn("QUORVESSAN_WORLD_BACKUP_FIRST_DELAY_SECS is not a number of seconds; using {}",
                        kBackupFirstDelay.count());
    return kBackupFirstDelay;
  }
  return std::chrono::seconds(secs);
}

}  // namespace

HostServices HostServices::start(const asio::any_io_executor& executor, const HostServiceInputs& in) {
  HostServices out;
  const auto alert_settings = alerts::AlertConfig::from_env();
  if (alert_settings) startup_log()->info("Operator alerting enabled (ALERT_WEBHOOK_URL)");

  out.wake_ =
      WakeLoop::start(executor, in.world, kWakePeriod, wake_holder_command(static_cast<int>(::getpid())));

  auto backup_settings = backup::BackupConfig::from_env();
  if (!backup_settings) {
    startup_log()->info("BACKUP_S3_* not configured; off-box backups disabled");
    // The wake loop is already in `out`, so it runs without backups too.
    return out;
  }
  backup::DailyBackup daily;
  daily.config = std::move(*backup_settings);
  daily.db = in.db;
  daily.http = in.outgoing;
  daily.files = in.files;
  if (auto home = config::home_folder()) daily.sources = backup::BackupSources::of_home(*home);
  daily.first_delay = backup_first_delay();
  // Captures copies, because the callback runs after start() has returned and `in` may be gone;
  // the shared pointer keeps the HTTP client alive. `alert_settings` may be empty and is passed on
  // as it is.
  daily.alert = [http = in.outgoing, alert_settings](std::string message) -> asio::awaitable<void> {
    co_await alerts::notify_failure(*http, alert_settings, "database backup", std::move(message));
  };
  backup::spawn_daily(executor, std::move(daily));
  startup_log()->info("Daily database backups enabled (BACKUP_S3_*)");
  return out;
}

asio::awaitable<void> HostServices::stop() {
  // Null in an object that start() did not make.
  if (wake_) co_await wake_->stop();
}

}  // namespace qv::gateway
