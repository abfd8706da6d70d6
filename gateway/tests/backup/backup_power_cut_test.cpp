// A power cut right after scripts/backup.sh says "wrote", and once the gateway runs on the home that
// scripts/restore.sh said it restored, on a file system that keeps only what was synced, at the
// POSIX minimum (testing/power_cut.hpp; skipped, with the reason, where FUSE cannot be mounted): the
// archive, and every file restored, must be what the script reported.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/file_store.hpp"
#include "gateway/tests/backup/backup_archive_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/power_cut.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::backup_power_cut_test {
namespace {

namespace fs = std::filesystem;

// Every regular file below `root`, relative to it, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      out[entry.path().lexically_relative(root).string()] = qv::test::read_text_file(entry.path());
  }
  return out;
}

// The names below `root` whose bytes differ from `expected`, or that are missing there.
std::vector<std::string> differing(const std::map<std::string, std::string>& expected, const fs::path& root) {
  const std::map<std::string, std::string> found = files_below(root);
  std::vector<std::string> out;
  for (const auto& [name, bytes] : expected) {
    auto it = found.find(name);
    if (it == found.end())
      out.push_back(name + " (lost)");
    else if (it->second != bytes)
      out.push_back(name + " (" + std::to_string(it->second.size()) + " of " + std::to_string(bytes.size()) +
                    " bytes)");
  }
  return out;
}

class BackupPowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qv::test::PowerCut::unavailable()) GTEST_SKIP() << *why;
    std::string why;
    if (!qv::test::private_mounts(&why)) GTEST_SKIP() << why;
  }

  // A home in use, on an ordinary disk: a database, notes, a vault, uploads and a secret store.
  void make_home(const fs::path& home) {
    const fs::path data = home / ".quorvessan-world";
    fs::create_directories(data / "db");
    ProcessOptions sqlite;
    sqlite.program = "sqlite3";
    sqlite.args = {
        (data / "db" / "quorvessan.sqlite3").string(),
        "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT randomblob(200) FROM n;"};
    auto made = run_process_blocking(std::move(sqlite));
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().joined());
    for (int i = 0; i < 20; ++i) {
      const fs::path note = data / "vault" / "workspaces" / "default" / ("note-" + std::to_string(i) + ".md");
      fs::create_directories(note.parent_path());
      std::ofstream(note) << "# note " << i << "\n" << std::string(5000 + i, 'n');
    }
    fs::create_directories(data / "vaults");
    std::ofstream(data / "vaults" / "alice.json") << R"({"version":3})";
    fs::create_directories(data / "uploads" / "chat" / "default" / "s-1");
    std::ofstream(data / "uploads" / "chat" / "default" / "s-1" / "where.txt")
        << "under the third flower pot";
    credentials::FileSecretStore store(data / "secrets");
    ASSERT_TRUE(store.set("llm.api_key.keylab", credentials::SecretString("sk-cut-key")));
  }

  qv::test::TempDir work_;
};

TEST_F(BackupPowerCut, AnArchiveReportedWrittenAndAHomeReportedRestoredSurviveACut) {
  const fs::path lower = work_.path() / "lower";
  ASSERT_NO_FATAL_FAILURE(make_home(lower / "old"));
  fs::create_directories(lower / "new");

  // The backup, into the default folder it makes itself, and the cut as soon as it says "wrote".
  std::string archive_name;
  std::string written;
  {
    qv::test::PowerCut disk(lower, work_.path() / "mnt", work_.path() / "after-backup");
    const ProcessResult backup = test::run_script("backup.sh", disk.at() / "old", {});
    ASSERT_TRUE(backup.success()) << backup.out << backup.err;
    const size_t wrote = backup.out.find("backup: wrote ");
    ASSERT_NE(wrote, std::string::npos) << backup.out;
    const fs::path archive = backup.out.substr(wrote + 14, backup.out.find(" (", wrote) - wrote - 14);
    archive_name = archive.filename().string();
    written = qv::test::read_text_file(archive);
    disk.cut();
    disk.unmount();
  }
  const fs::path kept = work_.path() / "after-backup" / "old" / "quorvessan-backups" / archive_name;
  ASSERT_TRUE(fs::exists(kept)) << "the archive reported written was lost";
  EXPECT_EQ(qv::test::read_text_file(kept), written)
      << "the archive reported written is not what was written";
  ASSERT_EQ(test::archive_members(written).back(), "quorvessan-backup-end");

  // The restore, from what survived, into another home, and the cut as soon as it says "restored".
  std::map<std::string, std::string> restored;
  {
    qv::test::PowerCut disk(work_.path() / "after-backup", work_.path() / "mnt",
                            work_.path() / "after-restore");
    const fs::path old_data = disk.at() / "old" / ".quorvessan-world";
    const ProcessResult restore =
        test::run_script("restore.sh", disk.at() / "new",
                         {(disk.at() / "old" / "quorvessan-backups" / archive_name).string(),
                          (old_data / "secrets" / "store.key").string()});
    ASSERT_TRUE(restore.success()) << restore.out << restore.err;
    ASSERT_NE(restore.out.find("restore: restored "), std::string::npos) << restore.out;
    restored = files_below(disk.at() / "new" / ".quorvessan-world");
    // The database is the gateway's to change once it runs; the rest it leaves as restored.
    std::erase_if(restored, [](const auto& file) { return file.first.starts_with("db/"); });
    {
      test::GatewayProcess gw(test::GatewayOptions{.home = disk.at() / "new"});
      ASSERT_TRUE(gw.wait_listening()) << gw.output();
      disk.cut();
      gw.stop(SIGKILL);
    }
    disk.unmount();
  }
  const fs::path home = work_.path() / "after-restore" / "new" / ".quorvessan-world";
  EXPECT_GE(restored.size(), 24u);  // the notes, the vault, the upload and the store with its key
  EXPECT_TRUE(restored.contains("secrets/store.key"));
  EXPECT_EQ(differing(restored, home), std::vector<std::string>{})
      << "files of the home reported restored were lost or cut short";
  ProcessOptions check;
  check.program = "sqlite3";
  check.args = {(home / "db" / "quorvessan.sqlite3").string(), "PRAGMA quick_check"};
  auto checked = run_process_blocking(std::move(check));
  ASSERT_TRUE(checked) << checked.error().joined();
  EXPECT_EQ(checked->out, "ok\n") << checked->err;
  credentials::FileSecretStore store(home / "secrets");
  auto key = store.get("llm.api_key.keylab");
  ASSERT_TRUE(key) << key.error().joined();
  EXPECT_EQ(key->view(), "sk-cut-key");
}

}  // namespace
}  // namespace qv::gateway::backup_power_cut_test
