// What a backup archive takes of a data folder, read back by GNU tar: every vault, note and upload,
// the sealed secret store without its key, nothing a link leads to, and private modes throughout.

#include "gateway/src/backup/home_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gateway/tests/backup/backup_archive_support.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::backup {
namespace {

namespace fs = std::filesystem;
using test::archive_members;
using test::extract_archive;
using test::mode_bits;

const Timestamp kAt = Timestamp(std::chrono::seconds(1767225600));

class HomeArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("QUORVESSAN_WORLD_VAULT_ROOT", std::nullopt);
  }
  fs::path data() const { return home_.path() / ".quorvessan-world"; }
  void put(const std::string& relative, const std::string& bytes) {
    const fs::path p = data() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  Result<std::string> archive() {
    return build_backup_archive("db/quorvessan.sqlite3", "database bytes",
                                BackupSources::of_home(home_.path()), kAt);
  }

  qv::test::ScopedEnv env_;
  qv::test::TempDir home_;
  qv::test::TempDir elsewhere_;
};

TEST_F(HomeArchiveTest, TakesEveryFolderAPersonWouldLoseAndNeverTheKey) {
  put("vaults/u1.json", R"({"version":3})");
  put("vaults/u1.v2.bak", "older vault");
  put("vault/workspaces/default/chats/2026-01-01-s1.md", "# chat\nuser: hello\n");
  put("uploads/e1/report.pdf", std::string(3000, '\x01'));
  put("uploads/chat/default/s1/photo.png", "png");
  put("secrets/store.json", R"({"format":1,"keyId":"k","entries":[]})");
  put("secrets/store.key", std::string(32, 'K'));
  put("gateway_auth_token", "token");
  put("quorvessan_world.toml", "[gateway]\n");
  put("db/quorvessan.sqlite3", "the live file, not the copy");
  // A link in the mirror leads out of the data folder: neither it nor what it names is taken.
  std::ofstream(elsewhere_.path() / "outside.txt") << "outside";
  fs::create_symlink(elsewhere_.path() / "outside.txt", data() / "vault" / "link.txt");
  fs::create_directory_symlink(elsewhere_.path(), data() / "uploads" / "linked-folder");
  ASSERT_EQ(::mkfifo((data() / "uploads" / "pipe").c_str(), 0600), 0);

  auto made = archive();
  ASSERT_TRUE(made) << made.error().joined();
  std::vector<std::string> members = archive_members(*made);
  // The end mark closes it: an archive cut short anywhere lacks it.
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.back(), kEndMarkMember);
  std::sort(members.begin(), members.end());
  const std::vector<std::string> expected = {
      "db/",
      "db/quorvessan.sqlite3",
      "quorvessan-backup-end",
      "secrets/",
      "secrets/store.json",
      "uploads/",
      "uploads/chat/",
      "uploads/chat/default/",
      "uploads/chat/default/s1/",
      "uploads/chat/default/s1/photo.png",
      "uploads/e1/",
      "uploads/e1/report.pdf",
      "vault/",
      "vault/workspaces/",
      "vault/workspaces/default/",
      "vault/workspaces/default/chats/",
      "vault/workspaces/default/chats/2026-01-01-s1.md",
      "vaults/",
      "vaults/u1.json",
      "vaults/u1.v2.bak",
  };
  EXPECT_EQ(members, expected);

  qv::test::TempDir restored;
  ASSERT_TRUE(extract_archive(*made, restored.path()));
  EXPECT_EQ(qv::test::read_text_file(restored.path() / "db/quorvessan.sqlite3"), "database bytes");
  EXPECT_EQ(qv::test::read_text_file(restored.path() / kEndMarkMember), kEndMarkText);
  EXPECT_EQ(qv::test::read_text_file(restored.path() / "uploads/e1/report.pdf"), std::string(3000, '\x01'));
  EXPECT_EQ(qv::test::read_text_file(restored.path() / "vault/workspaces/default/chats/2026-01-01-s1.md"),
            "# chat\nuser: hello\n");
  for (const auto& entry : fs::recursive_directory_iterator(restored.path())) {
    const unsigned expected_mode = entry.is_directory() ? 0700u : 0600u;
    EXPECT_EQ(mode_bits(entry.path()), expected_mode) << entry.path();
  }
}

TEST_F(HomeArchiveTest, AFreshHomeGivesTheDatabaseAloneAndTheMirrorIsTakenWhereItLives) {
  auto bare = archive();
  ASSERT_TRUE(bare) << bare.error().joined();
  EXPECT_EQ(archive_members(*bare),
            (std::vector<std::string>{"db/", "db/quorvessan.sqlite3", "quorvessan-backup-end"}));

  // A mirror moved out of the data folder is still archived as vault/.
  const fs::path moved = elsewhere_.path() / "mirror";
  fs::create_directories(moved / "workspaces");
  std::ofstream(moved / "workspaces" / "README.md") << "moved";
  env_.set("QUORVESSAN_WORLD_VAULT_ROOT", moved.string());
  auto made = archive();
  ASSERT_TRUE(made) << made.error().joined();
  EXPECT_EQ(archive_members(*made),
            (std::vector<std::string>{"db/", "db/quorvessan.sqlite3", "vault/", "vault/workspaces/",
                                      "vault/workspaces/README.md", "quorvessan-backup-end"}));
}

TEST_F(HomeArchiveTest, AnUploadsFolderThatIsALinkIsLeftOutWithWhatItLeadsTo) {
  put("vaults/u1.json", "vault");
  std::ofstream(elsewhere_.path() / "outside.txt") << "outside";
  fs::create_directory_symlink(elsewhere_.path(), data() / "uploads");
  auto made = archive();
  ASSERT_TRUE(made) << made.error().joined();
  EXPECT_EQ(archive_members(*made), (std::vector<std::string>{"db/", "db/quorvessan.sqlite3", "vaults/",
                                                              "vaults/u1.json", "quorvessan-backup-end"}));
}

TEST_F(HomeArchiveTest, ASourceThatIsNoFolderFailsNamingIt) {
  put("uploads", "a file where the folder should be");
  auto made = archive();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), (data() / "uploads").string() + " is not a folder");
}

}  // namespace
}  // namespace qv::gateway::backup
