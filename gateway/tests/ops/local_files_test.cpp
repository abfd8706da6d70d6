// The local-file jail on real folders: what it refuses, where it writes, and that no link (not even
// one swapped in while it works) carries a write outside its roots.

#include "gateway/src/ops/local_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/temp_dir.hpp"

namespace qv::gateway::local_files_test {
namespace {

namespace fs = std::filesystem;

// Runs the jail against real folders in a temporary directory and checks returned paths, error
// texts and what is on disk afterwards. The first tests cover path walking and note slugs as free
// functions; the others use a fixture holding a jail with a projects and a notes root, plus a
// folder outside both. Escapes are judged by that outside folder staying empty, not just by the
// returned error. Two tests add threads, one for competing note names and one for a folder swapped
// with a link during writes. This helper reads in binary mode, so line endings are compared as
// stored.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts files, folders and links at all depths. Links to folders count as one entry and are not
// entered, which is the iterator's default. A leftover temporary file would raise the count.
size_t count_entries(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// The roots must exist before a test uses them, so SetUp creates them and stops on failure.
// outside lies beside the projects root, within reach of a single "..". tmp is declared first and
// therefore removed last, after the jail is gone.
struct JailFixture : ::testing::Test {
  void SetUp() override {
    fs::create_directories(tmp.path() / "outside");
    jail = std::make_unique<LocalFiles>(tmp.path() / "Desktop", tmp.path() / "projects");
    ASSERT_TRUE(jail->ensure_roots());
    projects = jail->projects_root();
    notes = jail->notes_root();
    outside = tmp.path() / "outside";
  }
  qv::test::TempDir tmp;
  std::unique_ptr<LocalFiles> jail;
  fs::path projects, notes, outside;
};

TEST(LocalFilesJail, WalksPathsByTheirText) {
  qv::test::TempDir tmp;
  // The results are compared as path text, so the root is first freed of links that the temporary
  // directory's own path may contain.
  const fs::path root = fs::canonical(tmp.path());
  struct Case {
    std::string path;
    std::string expect;  // the relative result, or the error text
    bool ok;
  };
  // Dots are resolved on the text alone: "a/../b" gives b although no folder a exists. "a/../../x"
  // goes down one level, back to the root, then above it, and is refused, while "a/.." ends at the
  // root itself and is fine. A tilde is an ordinary name. The null byte case passes its length,
  // because a string built from the bare literal would end at the null.
  const Case cases[] = {
      {"clients/acme", "clients/acme", true},
      {"  a/./b//c  ", "a/b/c", true},
      {"a/../b", "b", true},
      {".", "", true},
      {"~/Documents", "~/Documents", true},
      {"", "no path given", false},
      {"   ", "no path given", false},
      {"/tmp/x", "absolute paths are not allowed; give a path relative to the folder", false},
      {std::string("a\0b", 3), "path contains a null byte", false},
      {"../x", "path escapes the allowed folder", false},
      {"a/../../x", "path escapes the allowed folder", false},
      {"a/..", "", true},
  };
  for (const auto& c : cases) {
    auto r = local_files::jail(root, c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().joined();
      // Appending an empty path would add a trailing separator and no longer equal root, so the
      // empty result is compared with root directly.
      EXPECT_EQ(r->full, c.expect.empty() ? root : root / c.expect) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().joined(), c.expect) << c.path;
    }
  }
}

TEST(LocalFilesJail, NoteSlugs) {
  // The limit of 60 applies to the slug, not to the source: "ab", 58 spaces and "cd" are 62 bytes
  // but shrink to five. In the next case 59 a's and a dash fill the 60, and dropping the trailing
  // dash leaves 59. Non-ASCII letters stay, invalid bytes count as separators, and a slug with
  // nothing left becomes "note".
  const std::pair<std::string, std::string> cases[] = {
      {"Q3 plan: review!", "Q3-plan-review"},
      {"!!!", "note"},
      {"Café notes", "Café-notes"},
      {"  leading spaces", "leading-spaces"},
      {std::string(100, 'a'), std::string(60, 'a')},
      {"ab" + std::string(58, ' ') + "cd", "ab-cd"},          // a run is one dash, however long
      {std::string(59, 'a') + " b c", std::string(59, 'a')},  // the cut falls after a dash, which goes
      {"\xff\xfe bad bytes", "bad-bytes"},
  };
  for (const auto& [source, slug] : cases) EXPECT_EQ(local_files::note_slug(source), slug) << source;
}

TEST_F(JailFixture, NotesTakeTheNextFreeNameAndNeverReplaceOne) {
  auto first = jail->save_note("Q3 plan: review!", "Buy milk");
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ(*first, notes / "Q3-plan-review.md");
  auto second = jail->save_note("Q3 plan: review!", "Other");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "Q3-plan-review-2.md");
  EXPECT_NE(slurp(*first).find("Buy milk"), std::string::npos);

  // A name taken by something else (here a link to outside) is skipped, not written through.
  fs::create_symlink(outside / "target.md", notes / "Linked.md");
  // The link's target does not exist, so a check that follows links would take the name as free.
  // The name has to count as taken because the link itself is there.
  auto linked = jail->save_note("Linked", "text");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->filename(), "Linked-2.md");
  EXPECT_FALSE(fs::exists(outside / "target.md"));

  // After 999 taken names the note gets a unique suffix.
  for (int n = 1; n <= 999; ++n) {
    // The plain name stands for number 1 and the numbered ones start at 2, so this fills full.md
    // and full-2.md up to full-999.md.
    std::ofstream(notes / (n == 1 ? std::string("full.md") : "full-" + std::to_string(n) + ".md")) << "x";
  }
  auto overflow = jail->save_note("full", "text");
  ASSERT_TRUE(overflow);
  // Five characters for "full-", 32 for the suffix and three for ".md" make 40.
  EXPECT_EQ(overflow->filename().string().size(), std::string("full-").size() + 32 + 3);
}

// Notes of one title saved at the same moment each get a name of their own: none overwrites another.
TEST_F(JailFixture, ConcurrentNotesOfOneTitleNeverShareAName) {
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  // Sized before the threads start, so no thread resizes the outer vector, and each appends to its
  // own element without a lock.
  std::vector<std::vector<fs::path>> saved(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto p = jail->save_note("Same title", "body " + std::to_string(t) + "/" + std::to_string(i));
        // A failed save is left out here and shows up after the join, when the size of this
        // thread's list is compared with kEach.
        if (p) saved[t].push_back(*p);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<fs::path> names;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(saved[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      names.insert(saved[t][i]);
      // The newline in the search text matters: without it "body 0/1" would also be found in "body
      // 0/10".
      EXPECT_NE(slurp(saved[t][i]).find("body " + std::to_string(t) + "/" + std::to_string(i) + "\n"),
                std::string::npos);
    }
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
  // 6 threads with 15 notes give 90 names and 90 entries on disk, so no temporary files remain
  // either.
  EXPECT_EQ(count_entries(notes), static_cast<size_t>(kThreads * kEach));
}

TEST_F(JailFixture, NoteBodyAndRefusals) {
  // Without a title the name comes from the first line of the body. The body is trimmed at both
  // ends, but the line break inside it keeps its carriage return.
  auto saved = jail->save_note(std::nullopt, "  Call the landlord\r\nabout the lease ");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filename(), "Call-the-landlord.md");
  const std::string body = slurp(*saved);
  // A result of 0 from rfind with position 0 means the text starts with this header. The date that
  // follows is not compared.
  EXPECT_EQ(body.rfind("# Note\n\n_Saved by Quorvessan on ", 0), 0u) << body;
  EXPECT_NE(body.find("_\n\nCall the landlord\r\nabout the lease\n"), std::string::npos) << body;

  // A title of spaces counts as no title, so it does not lead to the fallback name "note".
  auto blank_title = jail->save_note("   ", "Body line");
  ASSERT_TRUE(blank_title);
  EXPECT_EQ(blank_title->filename(), "Body-line.md");

  EXPECT_EQ(jail->save_note("t", "   \n ").error().joined(), "refusing to write an empty note");
  // The limit is 1048576 bytes, so one more gives the 1048577 in the message.
  EXPECT_EQ(jail->save_note("t", std::string(kLocalFileMaxBytes + 1, 'x')).error().joined(),
            "note is too large (1048577 bytes)");
  // The notes root is made again when it went missing.
  fs::remove_all(notes);
  EXPECT_TRUE(jail->save_note("again", "x"));
}

TEST_F(JailFixture, FoldersAndFiles) {
  auto made = jail->create_folder("clients/acme");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, projects / "clients/acme");
  EXPECT_TRUE(fs::is_directory(projects / "clients/acme"));
  EXPECT_TRUE(jail->create_folder("clients/acme"));  // existing: success
  EXPECT_EQ(*jail->create_folder("."), projects);
  EXPECT_TRUE(jail->create_folder("~/Documents"));
  EXPECT_TRUE(fs::is_directory(projects / "~" / "Documents"));

  auto written = jail->write_file("deep/er/brief.md", "one");
  ASSERT_TRUE(written);
  EXPECT_EQ(slurp(projects / "deep/er/brief.md"), "one");
  // Unlike a note, a file written to an existing path replaces the old content.
  ASSERT_TRUE(jail->write_file("deep/er/brief.md", "two"));
  EXPECT_EQ(slurp(projects / "deep/er/brief.md"), "two");
  EXPECT_EQ(count_entries(projects / "deep/er"), 1u);  // no temporary left behind

  // The limit itself is still allowed; one byte more is refused below.
  EXPECT_TRUE(jail->write_file("max.bin", std::string(kLocalFileMaxBytes, 'x')));
  EXPECT_EQ(fs::file_size(projects / "max.bin"), kLocalFileMaxBytes);
  // The cap is checked before anything is touched: not even the parent folder appears.
  EXPECT_EQ(jail->write_file("big/huge.bin", std::string(kLocalFileMaxBytes + 1, 'x')).error().joined(),
            "file is too large (1048577 bytes)");
  EXPECT_FALSE(fs::exists(projects / "big"));

  EXPECT_EQ(jail->write_file("/etc/x", "x").error().joined(),
            "absolute paths are not allowed; give a path relative to the folder");
  EXPECT_EQ(jail->write_file("../x", "x").error().joined(), "path escapes the allowed folder");
  EXPECT_EQ(jail->write_file("   ", "x").error().joined(), "no path given");
  // File-system failures carry the system's text.
  EXPECT_EQ(jail->write_file("clients", "x").error().joined(), "Is a directory");
  // Relies on max.bin written above: a regular file in the middle of a path cannot hold a folder.
  EXPECT_EQ(jail->create_folder("max.bin/sub").error().joined(), "Not a directory");
}

TEST_F(JailFixture, LinksMayLeadElsewhereBelowTheRootButNeverOut) {
  fs::create_directory(projects / "real");
  std::ofstream(projects / "real" / "kept.txt") << "old";
  fs::create_directory_symlink(outside, projects / "link");
  fs::create_symlink(outside / "file.txt", projects / "file-link.txt");
  fs::create_directory_symlink(projects / "real", projects / "inner-link");    // absolute, inside
  fs::create_directory_symlink("real", projects / "relative-link");            // relative, inside
  // A relative target is resolved from the folder holding the link, so this one climbs out of
  // projects and into outside.
  fs::create_directory_symlink("../outside", projects / "climbing-link");      // relative, out
  fs::create_directory_symlink(projects / "gone", projects / "dangling-dir");  // inside, missing
  fs::create_symlink("real/gone.txt", projects / "dangling-file.txt");
  fs::create_symlink("real/kept.txt", projects / "kept-link.txt");
  fs::create_symlink("loop-b", projects / "loop-a");
  fs::create_symlink("loop-a", projects / "loop-b");
  const std::string through_link = "path escapes the allowed folder through a link";
  struct Case {
    std::string path;
    bool file;
    std::string error;  // empty: written
  };
  // A link is refused when it leads out, when its target is missing even though that lies inside,
  // and when links form a loop; the three share one error text. Links to something that exists
  // below the root are followed.
  const Case cases[] = {
      {"link/x", false, through_link},
      {"link/x.txt", true, through_link},
      {"file-link.txt", true, through_link},
      {"climbing-link/x.txt", true, through_link},
      {"dangling-dir/x", false, through_link},
      {"dangling-file.txt", true, through_link},
      {"loop-a/x", false, through_link},
      {"loop-a", true, through_link},
      {"inner-link/a.txt", true, ""},
      {"relative-link/b/c", false, ""},
      {"kept-link.txt", true, ""},
  };
  for (const auto& c : cases) {
    auto r = c.file ? jail->write_file(c.path, "new") : jail->create_folder(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().joined();
      EXPECT_EQ(*r, projects / c.path);  // the path as given, through the link
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().joined(), c.error) << c.path;
    }
  }
  EXPECT_EQ(slurp(projects / "real" / "a.txt"), "new");
  EXPECT_TRUE(fs::is_directory(projects / "real" / "b" / "c"));
  // A link to a file is written through: the file changes, the link stays.
  EXPECT_EQ(slurp(projects / "real" / "kept.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(projects / "kept-link.txt"));
  // Refusing a dangling link must also leave its target uncreated.
  EXPECT_FALSE(fs::exists(projects / "gone"));
  EXPECT_FALSE(fs::exists(projects / "real" / "gone.txt"));
  EXPECT_EQ(count_entries(outside), 0u);
}

// A thread keeps swapping a folder on the write path for a link to outside while the jail writes
// through that path in a loop. Every write lands inside the root or fails; outside stays empty.
TEST_F(JailFixture, ASwappedInLinkNeverCarriesAWriteOutside) {
  // The folder sub exists from the start, so writes can succeed while the real folder is in place.
  fs::create_directories(projects / "swap" / "sub");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path swap = projects / "swap";
    const fs::path aside = projects / "swap-aside";
    // In one round the name swap is the real folder, then missing, then a link to outside, then
    // missing, then the folder again. The link has to be removed before the second rename, since a
    // folder cannot be renamed onto a link. stop is read between rounds, so the loop ends with the
    // link gone.
    while (!stop.load()) {
      ::rename(swap.c_str(), aside.c_str());
      ::symlink(outside.c_str(), swap.c_str());
      ::unlink(swap.c_str());
      ::rename(aside.c_str(), swap.c_str());
    }
  });
  int written = 0;
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto r =
        i % 2 ? jail->write_file("swap/sub/file.txt", "payload") : jail->create_folder("swap/sub/folder");
    // Either outcome is allowed, because it depends on where the swap stands at that moment.
    r ? ++written : ++refused;
  }
  // The thread must be joined before outside is counted. No assertion that returns early may stand
  // between its start and this join, as destroying a running std::thread ends the program.
  stop = true;
  swapper.join();
  EXPECT_EQ(count_entries(outside), 0u) << "written=" << written << " refused=" << refused;
  // Without at least one success the empty outside folder would prove nothing, as a jail that
  // refuses everything would pass too.
  EXPECT_GT(written, 0);
}

}  // namespace
}  // namespace qv::gateway::local_files_test
