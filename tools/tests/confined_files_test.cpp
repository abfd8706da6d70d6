/*
 * Checks, on real files in temporary folders, the steps that keep file access inside a folder:
 * resolving a path, comparing it with a root, opening it without following links, and reading or
 * replacing the file through a descriptor. The order matters: `open_exact` refuses links, so it is
 * given a path that is already resolved, and the descriptor it fills is what the reads and
 * replacements then work on. Failures come back as errno values, which the tests compare directly.
 */
#include "tools/confined_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace qv::tools::confined {
namespace {

namespace fs = std::filesystem;

TEST(ConfinedFiles, WithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  for (const Case& c : {
           // A root contains itself, and a slash at its end changes nothing. "/a/bc" begins with
           // the text "/a/b" but its second component is different, so it lies outside.
           Case{"/a/b", "/a/b", true},
           Case{"/a/b/c", "/a/b", true},
           Case{"/a/bc", "/a/b", false},
           Case{"/a", "/a/b", false},
           Case{"/x/y", "/", true},
           Case{"/a/b", "/a/b/", true},
           Case{"/other", "/a", false},
       }) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(is_within(c.path, c.root), c.within);
  }
}

TEST(ConfinedFiles, CanonicalRefusesWhatTheSystemWouldMisread) {
  qv::test::TempDir tmp;
  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c : {
           // The length 9 keeps the zero byte and what follows it. The system would stop reading
           // at that byte and see only "/tmp", a different path from the one given, so it must be
           // refused.
           Case{std::string("/tmp\0/etc", 9), EINVAL},
           Case{std::string(PATH_MAX + 10, 'a'), ENAMETOOLONG},
           Case{"", ENOENT},
           Case{(tmp.path() / "missing").string(), ENOENT},
       }) {
    SCOPED_TRACE(c.path.substr(0, 40));
    auto out = canonical(c.path);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The walk goes through the link to `real`, up to the temporary folder, and through the link to
  // `real` again.
  auto resolved = canonical((tmp.path() / "link" / "." / ".." / "link").string());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, fs::canonical(tmp.path() / "real"));
}

// The check is made on a canonical path; a link swapped into any of its places afterwards must make
// the open fail rather than lead to where the link points.
TEST(ConfinedFiles, OpenRefusesALinkSwappedInAfterTheCheck) {
  qv::test::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "ws" / "dir");
  std::ofstream(base / "ws" / "dir" / "f.txt") << "inside";
  // The outside tree repeats the names of the inside one, so after each swap the checked path
  // still leads to a file that exists. The open can then fail only because of the link.
  fs::create_directories(base / "out" / "dir");
  std::ofstream(base / "out" / "dir" / "f.txt") << "outside";
  std::ofstream(base / "out" / "f.txt") << "outside";
  const fs::path checked = base / "ws" / "dir" / "f.txt";

  FileDescriptor fd;
  // The same path opens while nothing is swapped, so the refusals below are not caused by the path
  // itself.
  ASSERT_TRUE(open_exact(checked, O_RDONLY, fd));
  auto read = read_up_to(fd.get(), 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "inside");

  struct Case {
    const char* name;
    fs::path replaced;
    fs::path link_to;
  };
  for (const Case& c : {
           Case{"final file", base / "ws" / "dir" / "f.txt", base / "out" / "f.txt"},
           Case{"folder on the way", base / "ws" / "dir", base / "out" / "dir"},
           Case{"workspace itself", base / "ws", base / "out"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path aside = c.replaced.string() + ".aside";
    fs::rename(c.replaced, aside);
    fs::create_symlink(c.link_to, c.replaced);
    FileDescriptor swapped;
    auto opened = open_exact(checked, O_RDONLY, swapped);
    EXPECT_FALSE(opened);
    if (!opened) {
      // Which of the two errors appears depends on how the link is met: as a link that may not be
      // followed, or as something that is not a folder.
      EXPECT_TRUE(opened.error() == ELOOP || opened.error() == ENOTDIR) << error_text(opened.error());
    }
    // Removes the link, not its target, and then puts the original back, because the next case
    // swaps another place on the same path.
    fs::remove(c.replaced);
    fs::rename(aside, c.replaced);
  }
}

TEST(ConfinedFiles, ReplaceKeepsOldOrNewAndRefusesOversizedReads) {
  qv::test::TempDir tmp;
  FileDescriptor dir;
  ASSERT_TRUE(open_exact(fs::canonical(tmp.path()), O_PATH | O_DIRECTORY, dir));
  ASSERT_TRUE(replace_file_at(dir.get(), "f.txt", "first"));
  ASSERT_TRUE(replace_file_at(dir.get(), "f.txt", "second, longer"));
  FileDescriptor fd;
  ASSERT_TRUE(open_exact(fs::canonical(tmp.path() / "f.txt"), O_RDONLY, fd));
  // The text is exactly 14 bytes long, so a limit equal to the size passes. With 13 the read fails
  // instead of returning a shortened text.
  auto whole = read_up_to(fd.get(), 14);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "second, longer");
  // Opened anew because the first descriptor has already been read to its end.
  FileDescriptor again;
  ASSERT_TRUE(open_exact(fs::canonical(tmp.path() / "f.txt"), O_RDONLY, again));
  auto cut = read_up_to(again.get(), 13);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), EFBIG);
  // One entry in the folder means that the two replacements left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  // A new file gets the usual mode, not the private one of secret files.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(tmp.path() / "f.txt").permissions() & fs::perms::all,
            static_cast<fs::perms>(0666 & ~mask));
}

}  // namespace
}  // namespace qv::tools::confined
