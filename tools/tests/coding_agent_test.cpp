// Finding an agent program: the places searched, their order, and what counts as the program.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "tools/coding_agent.hpp"

namespace qv::tools {
namespace {

namespace fs = std::filesystem;
using coding_agent::locate_program;
using qv::test::ScopedEnv;
using qv::test::TempDir;

// A file without execute permission: the search does not look at it.
fs::path put_file(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  // The stream is a temporary that ends with this statement, so the file is written and closed
  // before its mode is changed.
  std::ofstream(dir / name) << "#!/bin/sh\n";
  ::chmod((dir / name).c_str(), 0644);
  return dir / name;
}

TEST(LocateProgram, SearchesPathThenHomeThenSystemFolders) {
  TempDir root;
  const fs::path first = root / "first", second = root / "second", home = root / "home";
  fs::create_directories(first);
  const fs::path in_home = put_file(home / ".local/bin", "qv-agent-probe");
  // The folder `second` does not exist yet. The environment stays the same while files come and go
  // below, so each changed answer shows that the search looks at the disk again on every call.
  ScopedEnv env({{"PATH", first.string() + ":" + second.string()}, {"HOME", home.string()}});

  EXPECT_EQ(locate_program("qv-agent-probe"), in_home);
  const fs::path in_second = put_file(second, "qv-agent-probe");
  EXPECT_EQ(locate_program("qv-agent-probe"), in_second);
  // A folder bearing the name is no program; the search goes on past it.
  fs::create_directories(first / "qv-agent-probe");
  EXPECT_EQ(locate_program("qv-agent-probe"), in_second);

  // The file under the old home folder is still on disk, so finding nothing here proves that only
  // HOME led to it.
  ScopedEnv no_home("HOME", nullptr);
  fs::remove(in_second);
  EXPECT_EQ(locate_program("qv-agent-probe"), std::nullopt);
}

TEST(LocateProgram, FollowsLinksToFiles) {
  TempDir root;
  const fs::path real = put_file(root / "real", "target");
  fs::create_directories(root / "bin");
  fs::create_symlink(real, root / "bin" / "qv-agent-link");
  fs::create_symlink(root / "nowhere", root / "bin" / "qv-agent-dangling");
  ScopedEnv env({{"PATH", (root / "bin").string()}, {"HOME", std::nullopt}});
  // The answer is the link's own path, not the path of the file it leads to.
  EXPECT_EQ(locate_program("qv-agent-link"), root / "bin" / "qv-agent-link");
  EXPECT_EQ(locate_program("qv-agent-dangling"), std::nullopt);
}

TEST(LocateProgram, ANameWithASlashIsOnlyThatPath) {
  TempDir root;
  const fs::path elsewhere = put_file(root / "bin", "qv-agent-probe");
  ScopedEnv env({{"PATH", (root / "bin").string()}, {"HOME", std::nullopt}});
  EXPECT_EQ(locate_program(elsewhere.string()), elsewhere);
  // A program of the same name lies in the PATH folder, yet a path that leads nowhere does not
  // fall back to it.
  EXPECT_EQ(locate_program((root / "missing" / "qv-agent-probe").string()), std::nullopt);
  EXPECT_EQ(locate_program("bin/qv-agent-probe"), std::nullopt);  // relative to the working folder
}

TEST(LocateProgram, AnEmptyPathEntryMeansTheWorkingFolder) {
  TempDir root;
  put_file(root.path(), "qv-agent-here");
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the check and before
  // the temporary folder goes away.
  fs::current_path(root.path());
  ScopedEnv env({{"PATH", "/nonexistent-qv::/also-missing"}, {"HOME", std::nullopt}});
  const auto found = locate_program("qv-agent-here");
  fs::current_path(before);
  // The match is the bare relative name. A result of "./qv-agent-here" would compare unequal,
  // because paths are compared component by component.
  EXPECT_EQ(found, fs::path("qv-agent-here"));
}

}  // namespace
}  // namespace qv::tools
