// A child given an opened folder starts in that folder, whatever its path has become since.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/process.hpp"
#include "testing/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(ProcessCwdDir, TheChildStartsInTheOpenedFolderAfterItsPathWasTakenOver) {
  qv::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "work");
  fs::create_directories(root / "elsewhere");
  auto opened = open_folder_exactly(root / "work");
  ASSERT_TRUE(opened) << opened.error().joined();
  // The path now leads elsewhere: the folder itself moved and a link took its name.
  fs::rename(root / "work", root / "moved");
  fs::create_directory_symlink(root / "elsewhere", root / "work");
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "pwd -P"};
  o.cwd = root / "work";
  o.cwd_dir = *opened;
  auto r = run_process_blocking(o);
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->out, (root / "moved").string() + "\n");
}

}  // namespace
}  // namespace qv
