// The archive writer's output read back by GNU tar, the program the restore runs: names of any
// length, empty and odd-sized files, and the modes every entry is extracted with.

#include "gateway/src/backup/tar_writer.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::backup {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}
unsigned mode_of(const fs::path& p) {
  return stat_of(p).st_mode & 07777;
}

// `tar ARGS` in `dir`, under the umask given; its standard output, or a test failure.
std::string tar(const fs::path& dir, const std::string& umask, const std::string& args) {
  ProcessOptions run;
  run.program = "sh";
  run.args = {"-c", "umask " + umask + " && tar " + args};
  run.cwd = dir;
  auto done = run_process_blocking(std::move(run));
  EXPECT_TRUE(done && done->success()) << (done ? done->err : done.error().joined());
  return done ? done->out : std::string();
}

TEST(TarWriterTest, GnuTarExtractsEveryEntryWhole) {
  qv::test::TempDir dir;
  const std::string deep = "workspaces/default/entities/" + std::string(120, 'n') + "--e1/chats";
  const std::string long_file = deep + "/" + std::string(90, 'c') + ".md";
  struct Member {
    std::string name;
    std::string bytes;
  };
  const std::vector<Member> files = {
      {"vault/note.md", "a note\n"},
      {"vault/empty", ""},
      {"vault/block.bin", std::string(512, 'x')},
      {"vault/odd.bin", std::string(1025, '\0') + "end"},
      {"vault/" + long_file, "long name\n"},
  };

  TarWriter writer;
  writer.add_folder("vault", 1700000000);
  writer.add_folder("vault/workspaces", 1700000000);
  writer.add_folder("vault/workspaces/default", 1700000000);
  writer.add_folder("vault/workspaces/default/entities", 1700000000);
  writer.add_folder("vault/" + deep.substr(0, deep.size() - 6), 1700000000);
  writer.add_folder("vault/" + deep, 1700000000);
  for (const auto& f : files) writer.add_file(f.name, f.bytes, 1700000123);
  const std::string archive = writer.finish();
  EXPECT_EQ(archive.size() % 10240, 0u);
  std::ofstream(dir.path() / "a.tar", std::ios::binary) << archive;

  const std::string listing = tar(dir.path(), "077", "-tf a.tar");
  EXPECT_NE(listing.find("vault/" + long_file + "\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("PaxHeaders"), std::string::npos) << listing;

  // Under a umask that would leave everything open, the archive's own modes still hold.
  fs::create_directory(dir.path() / "out");
  tar(dir.path() / "out", "000", "-xf ../a.tar");
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const fs::path p = dir.path() / "out" / f.name;
    EXPECT_EQ(qv::test::read_text_file(p), f.bytes);
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(stat_of(p).st_mtim.tv_sec, 1700000123);
  }
  for (const std::string& folder : std::vector<std::string>{"vault", "vault/workspaces", "vault/" + deep}) {
    EXPECT_EQ(mode_of(dir.path() / "out" / folder), 0700u) << folder;
  }
  // Owned by whoever made it, so that a root extraction gives the files back to that user.
  EXPECT_EQ(stat_of(dir.path() / "out" / "vault/note.md").st_uid, ::geteuid());
}

TEST(TarWriterTest, AnEmptyArchiveIsReadAsEmpty) {
  qv::test::TempDir dir;
  TarWriter writer;
  std::ofstream(dir.path() / "e.tar", std::ios::binary) << writer.finish();
  EXPECT_EQ(tar(dir.path(), "077", "-tf e.tar"), "");
}

}  // namespace
}  // namespace qv::gateway::backup
