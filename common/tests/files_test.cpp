/*
 * Exercises the file helpers on a real file system: whole reads, atomic writes, owned descriptors,
 * folders opened or made without passing links, copies, private folders, cleanup and survival of a
 * power cut. Most cases work in a temporary folder of their own and compare the names left in it
 * afterwards, so a forgotten temporary file fails the test. Errors are checked by action, path and
 * error code, because the action tells which step failed. The link cases keep a folder outside the
 * permitted tree and require that it stays empty.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "testing/power_cut.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the nine permission bits and drops the file type. stat follows links, so for a link this
// is the mode of its target.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ReadFile, ReadsEveryByteAndNamesWhatFailed) {
  test::TempDir dir;
  // The size calls for more than one small buffer, and the NUL and the 0xFF byte would expose any
  // treatment as text.
  std::string bytes(200000, 'x');
  bytes[7] = '\0';
  bytes.back() = '\xFF';
  dir.write("big", bytes);
  dir.write("empty", "");
  EXPECT_EQ(read_file(dir / "big").value(), bytes);
  EXPECT_EQ(read_file(dir / "empty").value(), "");

  // A folder can be opened for reading, so it fails one step later than a missing file, at the
  // read.
  struct Case {
    fs::path path;
    std::string_view action;
    int code;
  } cases[] = {
      {dir / "missing", "open", ENOENT},
      {dir.path(), "read", EISDIR},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().action, c.action);
    EXPECT_EQ(r.error().path, c.path);
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_EQ(read_file(dir / "missing").error().error().message(),
            "open " + (dir / "missing").string() + ": No such file or directory");
}

TEST(WriteFileAtomic, ReplacesWholeWithTheModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const fs::path target = dir / "state.json";
  ::umask(022);
  ASSERT_TRUE(write_file_atomic(target, "one"));
  EXPECT_EQ(read_file(target).value(), "one");
  // The default mode is 0600 whatever the umask of 022 would leave to others.
  EXPECT_EQ(mode_of(target), 0600u);

  // An existing file readable by others is replaced by a private one; another mode is kept exactly.
  ::chmod(target.c_str(), 0644);
  // The mode of the replaced file is not inherited: 0644 becomes 0600 again, as no mode was asked
  // for.
  ASSERT_TRUE(write_file_atomic(target, "two"));
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(target, "three", {.mode = 0640}));
  EXPECT_EQ(read_file(target).value(), "three");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, CreateOnlyNeverReplacesAnything) {
  test::TempDir dir;
  const fs::path file = dir / "file";
  const fs::path link = dir / "dangling";
  // A dangling link occupies its name although fs::exists, which follows links, answers false. A
  // create-only write has to refuse the name itself, and must not create the link's target either.
  fs::create_symlink(dir / "nowhere", link);
  dir.write("file", "old");
  for (const auto& target : {file, link}) {
    auto r = write_file_atomic(target, "new", {.create_only = true});
    ASSERT_FALSE(r) << target;
    // The refusal comes from the final rename and not from a check beforehand, so a file that
    // appears in the meantime is refused as well.
    EXPECT_EQ(r.error().action, "rename onto");
    EXPECT_EQ(r.error().code, EEXIST);
    EXPECT_EQ(r.error().path, target);
  }
  EXPECT_EQ(read_file(file).value(), "old");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_TRUE(write_file_atomic(dir / "fresh", "new", {.create_only = true}));
  EXPECT_EQ(read_file(dir / "fresh").value(), "new");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "file", "fresh"}));
}

TEST(WriteFileAtomic, FailuresLeaveTheOldFileAndNoTemporary) {
  test::TempDir dir;
  // Whatever sits at the temporary name (here a link to a file elsewhere) is never written through.
  dir.write("victim", "untouched");
  // The temporary name is a dot, the target's name, the tag and .tmp. Fixing the tag makes it
  // predictable, so the test can occupy it first.
  fs::create_symlink(dir / "victim", dir / ".target.fixed.tmp");
  auto taken = write_file_atomic(dir / "target", "new", {.temp_tag = "fixed"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().action, "create");
  // The error names the temporary file, since creating that is what failed; the rename errors name
  // the target.
  EXPECT_EQ(taken.error().path, dir / ".target.fixed.tmp");
  EXPECT_EQ(read_file(dir / "victim").value(), "untouched");
  EXPECT_FALSE(fs::exists(dir / "target"));
  fs::remove(dir / ".target.fixed.tmp");

  // A folder that is not empty cannot be replaced by a file.
  fs::create_directories(dir / "folder" / "inside");
  auto over_folder = write_file_atomic(dir / "folder", "new");
  ASSERT_FALSE(over_folder);
  // Here the temporary file had already been written when the rename failed, so the listing at the
  // end also shows that it was removed.
  EXPECT_EQ(over_folder.error().action, "rename onto");
  EXPECT_EQ(over_folder.error().error().message().rfind("rename onto " + (dir / "folder").string() + ": ", 0),
            0u);

  auto no_folder = write_file_atomic(dir / "missing" / "target", "new");
  ASSERT_FALSE(no_folder);
  // The temporary goes in the target's own folder, so a missing folder already fails at its
  // creation.
  EXPECT_EQ(no_folder.error().action, "create");
  EXPECT_EQ(no_folder.error().code, ENOENT);

  // None of these paths ends in a name a file could have; they are refused before anything is
  // created.
  for (const fs::path& bad : {fs::path(""), dir / "..", dir / "a" / "."}) {
    auto r = write_file_atomic(bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().action, "name");
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "victim"}));
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
}

TEST(FileDescriptor, ClosesOnceAndCanHandOver) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Lives outside the block, so the descriptor can be tested after both owners are destroyed.
  int kept = -1;
  {
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    EXPECT_EQ(write_all(writer.get(), "abc"), 0);
    // Closing also forgets the number, so a second close, or the destructor, cannot hit a
    // descriptor that was opened later under the same number.
    EXPECT_EQ(writer.close(), 0);
    EXPECT_EQ(writer.get(), -1);
    EXPECT_EQ(writer.close(), 0);  // nothing left to close
    char buf[8];
    EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 3);
    // End of file arrives only when no writing end is open; with one left, this read would block.
    EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0);  // the writing end is really closed
    kept = reader.release();
  }
  // This succeeds only if the destructor left the released descriptor alone.
  EXPECT_EQ(::close(kept), 0) << "a released descriptor stays open";
  // write_all answers the error number itself, and 0 for success.
  EXPECT_EQ(write_all(kept, "x"), EBADF);
}

TEST(WriteFileAtomic, ABareNameWritesInTheCurrentFolder) {
  test::TempDir dir;
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the assertion, which
  // could leave the test early.
  fs::current_path(dir.path());
  auto written = write_file_atomic("bare", "x");
  fs::current_path(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(dir / "bare").value(), "x");
}

// A folder opened exactly is refused when its path passes a link, and a folder made exactly is made
// beneath the folder judged or not at all, while a loop turns a part of the path into a link to a
// folder elsewhere and back.
TEST(FoldersExactly, NothingIsEverMadeThroughALink) {
  qv::test::TempDir dir;
  // The exact calls refuse a path that passes a link, so links in the temporary folder's own path
  // must be resolved first.
  const fs::path root = fs::canonical(dir.path());
  const fs::path judged = root / "approved" / "real";
  const fs::path away = root / "approved" / "real.away";
  const fs::path outside = root / "outside";
  fs::create_directories(judged);
  fs::create_directories(outside);
  ASSERT_TRUE(open_folder_exactly(judged));
  fs::create_directory_symlink(outside, root / "approved" / "link");
  EXPECT_FALSE(open_folder_exactly(root / "approved" / "link"));
  // The link is in the middle of the path this time; following it would leave a new folder in
  // outside.
  EXPECT_FALSE(make_folder_exactly(root / "approved" / "link" / "new"));
  EXPECT_TRUE(fs::is_empty(outside));

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // The error code overloads are used because an exception leaving the thread would end the
      // whole process.
      std::error_code ec;
      fs::rename(judged, away, ec);
      if (ec) continue;
      fs::create_directory_symlink(outside, judged, ec);
      std::this_thread::yield();
      // Removing a link deletes the link and not the folder it leads to, so the real one can move
      // back to its name.
      fs::remove(judged, ec);
      fs::rename(away, judged, ec);
      // The real folder stays in place for a moment too, or a loaded machine may never see it there.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  int made = 0;
  // Enough tries to cross many swaps, and more on a loaded machine until some folders were made.
  for (int i = 0; i < 20000 && (i < 300 || made < 10); ++i) {
    auto folder = make_folder_exactly(judged / ("new-" + std::to_string(i)) / "deeper");
    // A try that meets the link or the gap between two renames may fail; refusing is a correct
    // outcome, so it is just not counted.
    if (!folder) continue;
    ++made;
    // Asks where the opened folder is now, not where it was requested. It may show up under real
    // or under real.away, depending on the swap; only a place under outside is wrong.
    const auto where = descriptor_path((*folder)->get());
    ASSERT_TRUE(where);
    EXPECT_FALSE(where->string().starts_with(outside.string())) << *where;
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside)) << "a folder was made through the link";
  // Without a single success the checks in the loop would have proved nothing.
  EXPECT_GT(made, 0);
}

// A file read from an opened folder is one of its own regular files: a link, a folder or a pipe at
// the name is refused (the pipe without waiting for a writer), and so is a name that is not one.
TEST(FilesAt, ReadFileAtReadsOnlyTheFoldersOwnFiles) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "folder" / "inner");
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before it
  // is read.
  std::ofstream(root / "folder" / "plain") << "bytes";
  std::ofstream(root / "elsewhere") << "not these";
  fs::create_symlink(root / "elsewhere", root / "folder" / "link");
  ASSERT_EQ(::mkfifo((root / "folder" / "pipe").c_str(), 0600), 0);
  auto opened = open_folder_exactly(root / "folder");
  ASSERT_TRUE(opened);
  EXPECT_EQ(read_file_at((*opened)->get(), "plain").value(), "bytes");
  // The action shows where each name is stopped. A slash, "..", or an empty name fails before any
  // open; a link fails in the open with ELOOP; a folder and a pipe open but are refused at the
  // read.
  struct Refused {
    std::string name, action;
    int code;
  };
  for (const Refused& r : std::vector<Refused>{{"link", "open", ELOOP},
                                               {"inner", "read", EISDIR},
                                               {"pipe", "read", EINVAL},
                                               {"missing", "open", ENOENT},
                                               {"inner/x", "name", EINVAL},
                                               {"..", "name", EINVAL},
                                               {"", "name", EINVAL}}) {
    auto read = read_file_at((*opened)->get(), r.name);
    ASSERT_FALSE(read) << r.name;
    EXPECT_EQ(read.error().action, r.action) << r.name;
    EXPECT_EQ(read.error().code, r.code) << r.name;
  }
}

// A folder copied into an opened folder lands there whatever its path has become, with its files'
// modes and its links as links; it never replaces what is there, and a failed copy leaves nothing.
TEST(FilesAt, CopyFolderIntoLandsInTheOpenedFolderWhole) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path from = root / "from";
  fs::create_directories(from / "tree" / "deeper");
  std::ofstream(from / "tree" / "run") << "#!/bin/sh\n";
  // Owner all is 0700 and group read 0040, together the 0740 expected of the copy.
  fs::permissions(from / "tree" / "run", fs::perms::owner_all | fs::perms::group_read);
  std::ofstream(from / "tree" / "deeper" / "note") << "note";
  // Not even the owner may write this file, so the copy has to get its content in spite of the
  // mode it ends up with.
  fs::permissions(from / "tree" / "deeper" / "note", fs::perms::owner_read);
  // The link text is relative and must be copied as it stands; it then leads to run inside the
  // copy.
  fs::create_symlink("../run", from / "tree" / "deeper" / "back");
  fs::create_directories(root / "into");
  fs::create_directories(root / "outside");
  auto source = open_folder_exactly(from);
  auto target = open_folder_exactly(root / "into");
  ASSERT_TRUE(source && target);
  // Both folders were opened before this. A descriptor follows its folder through the rename,
  // while the old path now leads to outside, so a copy that looked the path up again would land
  // there.
  fs::rename(root / "into", root / "moved");
  fs::create_directory_symlink(root / "outside", root / "into");

  ASSERT_TRUE(copy_folder_into((*source)->get(), "tree", (*target)->get()));
  const fs::path copy = root / "moved" / "tree";
  EXPECT_EQ(read_file(copy / "run").value(), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(copy / "run"), 0740u);
  EXPECT_EQ(read_file(copy / "deeper" / "note").value(), "note");
  EXPECT_EQ(mode_of(copy / "deeper" / "note"), 0400u);
  ASSERT_TRUE(fs::is_symlink(copy / "deeper" / "back"));
  EXPECT_EQ(fs::read_symlink(copy / "deeper" / "back"), "../run");
  EXPECT_EQ(names_in(root / "moved"), std::vector<std::string>{"tree"}) << "no temporary copy is left";
  EXPECT_TRUE(fs::is_empty(root / "outside"));

  // Something is there already: nothing is replaced, nothing is left.
  auto again = copy_folder_into((*source)->get(), "tree", (*target)->get());
  // The action is the rename, the last step, so a complete temporary copy existed by then and must
  // be gone again.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().action, "rename onto");
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(names_in(root / "moved"), std::vector<std::string>{"tree"});
  EXPECT_EQ(read_file(copy / "run").value(), "#!/bin/sh\n");

  // A pipe cannot be carried: the copy fails half way and leaves nothing.
  fs::create_directories(from / "odd" / "first");
  ASSERT_EQ(::mkfifo((from / "odd" / "pipe").c_str(), 0600), 0);
  auto odd = copy_folder_into((*source)->get(), "odd", (*target)->get());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().action, "copy");
  // The path in the error starts at the name that was asked for, not at the file system's root,
  // because the source is known by descriptor.
  EXPECT_EQ(odd.error().path, fs::path("odd") / "pipe");
  EXPECT_EQ(names_in(root / "moved"), std::vector<std::string>{"tree"});
}

TEST(PrivateFolder, OnlyItsOwnerMayEnterAndItGoesWithEverythingInIt) {
  test::TempDir dir;
  // Sends the private folder into the test's own folder, which makes the emptiness check at the
  // end meaningful.
  test::ScopedEnv tmp("TMPDIR", dir.path().string());
  fs::path path;
  {
    auto made = PrivateFolder::make("qv-private-");
    ASSERT_TRUE(made) << made.error().joined();
    PrivateFolder folder = std::move(*made);
    path = folder.path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(path.filename().string().starts_with("qv-private-"));
    EXPECT_EQ(mode_of(path), 0700u);
    // Goes through the folder's descriptor, which must therefore refer to the same folder as its
    // path.
    ASSERT_EQ(::mkdirat(folder.fd()->get(), "inside", 0700), 0);
    std::ofstream(path / "inside" / "file") << "x";
    // Locals are destroyed in reverse order: this owner goes first and deletes the tree, and the
    // moved-from one has nothing left to remove.
    PrivateFolder moved = std::move(folder);
    EXPECT_TRUE(fs::exists(path / "inside" / "file")) << "a move hands it over";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MakeFolders, MakesWhatIsMissingAndLeavesWhatIsThere) {
  test::TempDir dir;
  ::umask(022);
  fs::create_directories(dir / "there");
  ::chmod((dir / "there").c_str(), 0750);
  // The trailing slash must not count as one more, nameless folder.
  ASSERT_TRUE(make_folders(dir / "there" / "a" / "b/"));
  // Folders on the way that already exist keep their mode; 0700 is given just to those made here.
  EXPECT_EQ(mode_of(dir / "there"), 0750u);
  EXPECT_EQ(mode_of(dir / "there" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "there" / "a" / "b"), 0700u);
  ASSERT_TRUE(make_folders(dir / "open", 0777));
  // 0777 without the umask bits 022 leaves 0755.
  EXPECT_EQ(mode_of(dir / "open"), 0755u) << "the umask still applies";
  EXPECT_TRUE(make_folders(dir / "there")) << "a folder already there is no failure";

  dir.write("file", "x");
  struct Case {
    fs::path path;
    fs::path named;
    int code;
  } cases[] = {
      {dir / "file", dir / "file", ENOTDIR},
      {dir / "file" / "below", dir / "file" / "below", ENOTDIR},
  };
  for (const auto& c : cases) {
    auto r = make_folders(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().action, "make folder");
    // The path reported is the one asked for, even where a file further up is the obstacle.
    EXPECT_EQ(r.error().path, c.named);
    EXPECT_EQ(r.error().code, c.code);
  }
}

TEST(AtomicLeftovers, OnlyTheWritersOwnTemporaryFilesGo) {
  test::TempDir dir;
  const std::string uuid = new_uuid();
  // The shape the cleanup looks for: a dot, the target's name, a dot, a UUID and .tmp. Each kept
  // name breaks it in one place, such as the missing leading dot, the missing UUID or an ending
  // after .tmp.
  const std::string leftover = ".state.json." + uuid + ".tmp";
  dir.write(leftover, "half");
  dir.write(".vault.json." + new_uuid() + ".tmp", "sealed copy");
  // Names alike that another writer may own, and things that are no file, stay.
  const std::vector<std::string> kept_names = {
      "state.json",        ".state.json.tmp",          "state.json." + uuid + ".tmp",
      "." + uuid + ".tmp", ".upload-" + uuid + ".tmp", ".state.json." + uuid + ".tmp.bak"};
  for (const auto& name : kept_names) dir.write(name, "mine");
  fs::create_directory(dir / (".folder." + new_uuid() + ".tmp"));
  // The folder and this link have matching names, but only regular files are removed.
  fs::create_symlink(dir / "state.json", dir / (".link." + new_uuid() + ".tmp"));

  auto removed = remove_atomic_leftovers(dir.path());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  for (const auto& name : kept_names) EXPECT_TRUE(fs::exists(dir / name)) << name;
  // The two extra entries are the folder and the link.
  EXPECT_EQ(names_in(dir.path()).size(), kept_names.size() + 2);
  EXPECT_EQ(remove_atomic_leftovers(dir.path()).value(), 0u);
  // A missing folder counts as nothing to clean, while a path that is a file is an error.
  EXPECT_EQ(remove_atomic_leftovers(dir / "missing").value(), 0u);
  EXPECT_EQ(remove_atomic_leftovers(dir / "state.json").error().action, "open folder");
}

// What a power cut keeps of folders and files made here, on a file system that keeps only what was
// synced (the POSIX minimum); each way of making is beside one that skips the sync, which is lost.
TEST(MakeFolders, APowerCutKeepsEveryFolderMadeAndEveryFileSynced) {
  if (auto why = test::PowerCut::unavailable()) GTEST_SKIP() << *why;
  std::string why;
  if (!test::private_mounts(&why)) GTEST_SKIP() << why;
  test::TempDir work;
  fs::create_directories(work / "lower" / "there");
  // Work is done under the mounted path, and what survived the cut is read from the out folder.
  test::PowerCut disk(work / "lower", work / "mnt", work / "out");
  const fs::path at = disk.at();

  ASSERT_TRUE(make_folders(at / "there" / "a" / "b" / "c"));
  ASSERT_TRUE(write_file_atomic(at / "there" / "a" / "b" / "c" / "kept", "atomic"));
  ASSERT_TRUE(make_folders(at / "fresh"));
  {
    FileDescriptor fd(::open((at / "fresh" / "in-place").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(write_all(fd.get(), "in place"), 0);
    // A new file needs two syncs, one for its bytes and one for the folder that holds its name.
    ASSERT_TRUE(sync_file_and_folder(fd.get(), at / "fresh" / "in-place"));
  }
  // A bare mkdir leaves the entry in the parent unsynced. The atomic write inside cannot make up
  // for that, so the file is lost together with its folder.
  ASSERT_EQ(::mkdir((at / "plain").c_str(), 0700), 0);
  ASSERT_TRUE(write_file_atomic(at / "plain" / "lost", "its folder was never synced"));
  {
    FileDescriptor fd(::open((at / "fresh" / "unsynced").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_GE(fd.get(), 0);
    // The folder around this file was synced and survives, so its loss comes from the missing sync
    // of the file alone.
    ASSERT_EQ(write_all(fd.get(), "never synced"), 0);
  }
  disk.cut();
  disk.unmount();

  // The placeholder turns a lost file into a readable mismatch instead of an access to a missing
  // value.
  EXPECT_EQ(read_file(work / "out" / "there" / "a" / "b" / "c" / "kept").value_or("<lost>"), "atomic");
  EXPECT_EQ(read_file(work / "out" / "fresh" / "in-place").value_or("<lost>"), "in place");
  EXPECT_FALSE(fs::exists(work / "out" / "plain")) << "the control: a folder nobody synced is lost";
  EXPECT_FALSE(fs::exists(work / "out" / "fresh" / "unsynced"));
}

}  // namespace
}  // namespace qv
