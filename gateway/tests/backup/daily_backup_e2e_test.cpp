// The daily backup loop of the real binary: its first run uploads the archive of the gateway's own
// SQLite database and data folder into a loopback S3 fake and prunes the bucket (older gateways'
// bare database objects among the keys); a refused upload raises exactly one alert.

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/backup/backup_archive_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_s3.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::daily_backup_e2e_test {
namespace {

namespace fs = std::filesystem;
using test::GatewayOptions;
using test::GatewayProcess;

constexpr const char* kSecret = "s3-secret-never-shown";

std::string old_key(int day) {
  return fmt::format("quorvessan-world/main-202401{:02}T000000Z.sqlite3", day);
}

GatewayOptions backup_options(const qv::test::FakeS3& s3,
                              std::vector<std::pair<std::string, std::string>> more = {}) {
  GatewayOptions options;
  options.env = {{"BACKUP_S3_ENDPOINT", s3.endpoint()},
                 {"BACKUP_S3_BUCKET", "backups"},
                 {"BACKUP_S3_ACCESS_KEY_ID", "AKID"},
                 {"BACKUP_S3_SECRET_ACCESS_KEY", kSecret},
                 {"QUORVESSAN_WORLD_BACKUP_FIRST_DELAY_SECS", "0"}};
  for (auto& entry : more) options.env.push_back(std::move(entry));
  return options;
}

// The answer of one SQL query over a stored SQLite file: its first column, row by row.
std::vector<std::string> query(const fs::path& file, const char* sql) {
  sqlite3* handle = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        handle, sql,
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(handle);
  return rows;
}

TEST(DailyBackupEndToEnd, UploadsAnArchiveWithAValidDatabaseAndKeepsTheNewestFourteen) {
  qv::test::FakeS3 s3("backups", "AKID");
  for (int day = 1; day <= 20; ++day) s3.preload(old_key(day), "old");
  auto gw = GatewayProcess::start(backup_options(s3));
  ASSERT_TRUE(test::eventually([&] {
    return gw.output().find("daily backup complete") != std::string::npos;
  })) << gw.output();

  const auto keys = s3.keys();
  ASSERT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys.front(), old_key(8));  // the seven oldest went
  const std::string& key = keys.back();
  EXPECT_TRUE(key.starts_with("quorvessan-world/main-2")) << key;
  EXPECT_TRUE(key.ends_with("Z.tar")) << key;
  const auto object = s3.object(key);
  ASSERT_TRUE(object);

  qv::test::TempDir tmp;
  ASSERT_TRUE(test::extract_archive(*object, tmp.path()));
  const fs::path copy = tmp.path() / "db" / "quorvessan.sqlite3";
  ASSERT_GT(fs::file_size(copy), 16u);
  EXPECT_EQ(qv::test::read_text_file(copy).substr(0, 16), std::string("SQLite format 3\0", 16));
  // The mirror the start laid out came along with it.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "vault" / "workspaces")) << gw.output();
  EXPECT_EQ(query(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // The gateway's own tables came along (the account store is defined at every start).
  EXPECT_FALSE(query(copy, "SELECT name FROM sqlite_master WHERE type = 'table'").empty());

  size_t deletes = 0;
  for (const auto& r : s3.requests()) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 7u);
  const std::string output = gw.output();
  EXPECT_NE(output.find("Daily database backups enabled (BACKUP_S3_*)"), std::string::npos);
  EXPECT_NE(output.find("power: wake assertion loop started"), std::string::npos);
  EXPECT_EQ(output.find(kSecret), std::string::npos);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// The alerts about backups: the gateway also alerts when no embedding provider passed its probe.
std::vector<qv::test::FakeRequest> backup_alerts(const qv::test::FakeHttpServer& hook) {
  std::vector<qv::test::FakeRequest> out;
  for (auto& r : hook.requests()) {
    if (r.body.find("database backup failed") != std::string::npos) out.push_back(r);
  }
  return out;
}

TEST(DailyBackupEndToEnd, ARefusedUploadSendsExactlyOneAlert) {
  qv::test::FakeS3 s3("backups", "AKID");
  s3.refuse_puts(403);
  qv::test::FakeHttpServer hook([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "text/plain", "ok"};
  });
  auto gw =
      GatewayProcess::start(backup_options(s3, {{"ALERT_WEBHOOK_URL", " " + hook.base_url() + "/alert "}}));
  ASSERT_TRUE(test::eventually([&] { return !backup_alerts(hook).empty(); })) << gw.output();
  EXPECT_EQ(gw.stop(), 0) << gw.output();

  const auto alerts = backup_alerts(hook);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].target, "/alert");
  const std::string expected =
      ":warning: Quorvessan gateway \u2014 database backup failed: s3 put HTTP 403: <?xml version=\"1.0\" "
      "encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>AccessDenied</Message></Error>";
  EXPECT_EQ(Json::parse(alerts[0].body), Json({{"text", expected}}));
  EXPECT_TRUE(s3.keys().empty());
  const std::string output = gw.output();
  EXPECT_NE(output.find("Operator alerting enabled (ALERT_WEBHOOK_URL)"), std::string::npos);
  EXPECT_NE(output.find("daily backup failed error=s3 put HTTP 403"), std::string::npos) << output;
}

TEST(DailyBackupEndToEnd, AFailedExportAlertsWithItsReason) {
  qv::test::FakeS3 s3("backups", "AKID");
  qv::test::FakeHttpServer hook([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "text/plain", "ok"};
  });
  // The export is written in the temporary folder first: one that does not exist fails it.
  auto gw = GatewayProcess::start(backup_options(
      s3, {{"ALERT_WEBHOOK_URL", hook.base_url() + "/alert"}, {"TMPDIR", "/nonexistent-quorvessan-tmp"}}));
  ASSERT_TRUE(test::eventually([&] { return !backup_alerts(hook).empty(); })) << gw.output();
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  const auto alerts = backup_alerts(hook);
  ASSERT_EQ(alerts.size(), 1u);
  const std::string text = Json::parse(alerts[0].body)["text"].get<std::string>();
  EXPECT_TRUE(
      text.starts_with(":warning: Quorvessan gateway \u2014 database backup failed: database export: find "
                       "the temporary folder: "))
      << text;
  EXPECT_GT(text.size(),
            std::string_view(":warning: Quorvessan gateway \u2014 database backup failed: database export: "
                             "find the temporary folder: ")
                .size());
  EXPECT_NE(gw.output().find("daily backup failed error=database export: find the temporary folder: "),
            std::string::npos)
      << gw.output();
  EXPECT_TRUE(s3.keys().empty());
}

TEST(DailyBackupEndToEnd, WithoutSettingsNoLoopRuns) {
  auto gw = GatewayProcess::start();
  EXPECT_EQ(gw.stop(), 0);
  const std::string output = gw.output();
  EXPECT_NE(output.find("BACKUP_S3_* not configured; off-box backups disabled"), std::string::npos) << output;
  EXPECT_EQ(output.find("Operator alerting enabled"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway::daily_backup_e2e_test
