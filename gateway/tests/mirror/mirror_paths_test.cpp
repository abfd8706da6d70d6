#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "gateway/src/mirror/paths.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"

namespace qv::gateway::mirror {
namespace {

using mirror_test::TempHome;

TEST(MirrorPaths, SafeSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello, World!", "hello-world"},
      {"  --Foo__Bar--  ", "foo__bar"},
      {"\xC3\x9C"
       "bung 2",
       "bung-2"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "untitled"},
      {"", "untitled"},
      {"a\tb\nc", "a-b-c"},
      {"a - b", "a--b"},
      {"Acme Corp.", "acme-corp"},
      {"E-42", "e-42"},
      {"../Notes", "notes"},
      {"a\xE3\x80\x80"
       "b",
       "a-b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_segment(in), out) << in;
  EXPECT_EQ(safe_segment(std::string(100, 'a')), std::string(80, 'a'));
  std::string long_two_words(79, 'a');
  long_two_words += " b";
  EXPECT_EQ(safe_segment(long_two_words), std::string(79, 'a'));
}

TEST(MirrorPaths, WorkspaceFolderNames) {
  // Nothing lost to the 80-character cut: the folder keeps the name it always had.
  const std::string eighty(80, 'a');
  const std::pair<std::string, std::string> kept[] = {
      {" ", "default"}, {"Acme Corp", "acme-corp"}, {"!!!", "untitled"},
      {eighty, eighty}, {eighty + "!?", eighty},
  };
  for (const auto& [id, folder] : kept) EXPECT_EQ(workspace_folder_name(id), folder) << id;

  // Ids alike up to the cut get folders of their own, each at most 80 characters and always the same.
  const std::string ids[] = {eighty + "-one", eighty + "-two", " " + eighty + "-one ",
                             std::string(79, 'a') + " b", std::string(300, 'a')};
  std::set<std::string> folders;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string folder = workspace_folder_name(id);
    EXPECT_EQ(folder, workspace_folder_name(id));
    EXPECT_LE(folder.size(), 80u);
    EXPECT_EQ(folder.substr(0, 72), std::string(71, 'a') + "-");
    EXPECT_EQ(folder.size(), 80u);
    EXPECT_EQ(folder.find_first_not_of("0123456789abcdef", 72), std::string::npos) << folder;
    folders.insert(folder);
  }
  // The id is trimmed first, so " <id> " is the workspace <id>.
  EXPECT_EQ(workspace_folder_name(ids[2]), workspace_folder_name(ids[0]));
  EXPECT_EQ(folders.size(), 4u);
}

TEST(MirrorPaths, SafeDatePrefix) {
  EXPECT_EQ(safe_date_prefix("2026-12-15T10:00:00+00:00"), "2026-12-15");
  EXPECT_EQ(safe_date_prefix("0000000000"), "0000000000");
  for (const char* bad : {"2026-12-1", "", " 2026-12-15", "2026/12/15", "not a date"}) {
    EXPECT_EQ(safe_date_prefix(bad), "undated") << bad;
  }
}

TEST_F(TempHome, RootFollowsTheEnvironment) {
  EXPECT_EQ(vault_root(), home_ / ".quorvessan-world/vault");
  setenv("QUORVESSAN_WORLD_VAULT_ROOT", "   ", 1);
  EXPECT_EQ(vault_root(), home_ / ".quorvessan-world/vault");
  setenv("QUORVESSAN_WORLD_VAULT_ROOT", " /data/mirror ", 1);
  EXPECT_EQ(vault_root(), fs::path("/data/mirror"));
  setenv("QUORVESSAN_WORLD_VAULT_ROOT", "~/m", 1);
  EXPECT_EQ(vault_root(), home_ / "m");
  unsetenv("QUORVESSAN_WORLD_VAULT_ROOT");
  EXPECT_EQ(workspace_root(" "), ws("default"));
  EXPECT_EQ(workspace_root("Acme Corp"), ws("acme-corp"));
  EXPECT_EQ(workspace_root("../etc"), ws("etc"));
  const std::string long_id = std::string(90, 'x');
  EXPECT_EQ(workspace_root(long_id), ws(workspace_folder_name(long_id)));
}

TEST_F(TempHome, UniquePathProbes) {
  fs::create_directories(home_ / "d");
  std::ofstream(home_ / "d/note.md") << "x";
  std::ofstream(home_ / "d/note-2.md") << "x";
  std::ofstream(home_ / "d/log.txt") << "x";
  EXPECT_EQ(unique_path(home_ / "d", "note.md"), home_ / "d/note-3.md");
  EXPECT_EQ(unique_path(home_ / "d", "other.md"), home_ / "d/other.md");
  EXPECT_EQ(unique_path(home_ / "d", "log.txt"), home_ / "d/log.txt-2.md");
  fs::remove(home_ / "d/note.md");
  EXPECT_EQ(unique_path(home_ / "d", "note.md"), home_ / "d/note.md");
}

TEST_F(TempHome, ConcurrentNewFilesOfOneNameNeverReplaceEachOther) {
  fs::create_directories(home_ / "d");
  constexpr int kWriters = 32;
  std::vector<std::string> paths(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto r = create_new_file(home_ / "d", "2026-12-15-same.md", "writer " + std::to_string(i) + "\n");
      if (r) paths[static_cast<size_t>(i)] = r->string();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  distinct.erase("");
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
  std::set<std::string> contents;
  for (const auto& e : fs::directory_iterator(home_ / "d")) contents.insert(mirror_test::read_file(e.path()));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kWriters));
  EXPECT_TRUE(fs::exists(home_ / "d/2026-12-15-same.md"));
  EXPECT_TRUE(fs::exists(home_ / "d/2026-12-15-same-32.md"));
}

// Written over the old text in place: whatever the old text's length, the file holds the new text
// and nothing of the old.
TEST_F(TempHome, ARewrittenFileHoldsExactlyItsNewText) {
  const fs::path path = home_ / "brief.md";
  for (const std::string text :
       {"a first, long enough version\n", "shorter\n", "SHORTER\n", "", "longer than any before it\n"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_file(path, text));
    EXPECT_EQ(mirror_test::read_file(path), text);
  }
  ASSERT_TRUE(write_file_if_changed(path, "if changed\n"));
  EXPECT_EQ(mirror_test::read_file(path), "if changed\n");
}

TEST_F(TempHome, FoldersWeCreateArePrivateAndExistingOnesAreLeftAlone) {
  fs::create_directories(home_ / "mine");
  fs::permissions(home_ / "mine", fs::perms(0755));
  ASSERT_TRUE(make_dirs(home_ / "mine/a/b"));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(home_ / "mine"), 0755u);
  EXPECT_EQ(mode(home_ / "mine/a"), 0700u);
  EXPECT_EQ(mode(home_ / "mine/a/b"), 0700u);
  std::ofstream(home_ / "file") << "x";
  auto s = make_dirs(home_ / "file/sub");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().message().empty());
}

TEST(MirrorPaths, YamlEscape) {
  EXPECT_EQ(yaml_escape(""), "\"\"");
  EXPECT_EQ(yaml_escape("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(yaml_escape(std::string("\\/\b\t\n\f\r\x01\x7f\xC3\xA9", 11)),
            "\"\\\\/\\b\\t\\n\\f\\r\\u0001\x7f\xC3\xA9\"");
}

TEST(MirrorPaths, ShellEscapeLeavesNothingForTheShellToRun) {
  EXPECT_EQ(shell_escape(""), "\"\"");
  EXPECT_EQ(shell_escape("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(shell_escape("$(x) `y`"), "\"\\$(x) \\`y\\`\"");
  EXPECT_EQ(shell_escape("one\ntwo\r"), "\"one two \"");
}

TEST(MirrorPaths, RedactsUrlPasswords) {
  EXPECT_EQ(redact_url_password("postgres://user:s3cret@db.local:5432/main"),
            "postgres://user:***@db.local:5432/main");
  EXPECT_EQ(redact_url_password("postgresql://u:p%40ss@h/db?x=1"), "postgresql://u:***@h/db?x=1");
  EXPECT_EQ(redact_url_password("file:///home/me/db"), "file:///home/me/db");
  EXPECT_EQ(redact_url_password("postgres://admin:pw@h/db?sslmode=require&Password=hunter2"),
            "postgres://admin:***@h/db?sslmode=require&Password=redacted");
  EXPECT_EQ(redact_url_password("postgres://h/db?pass=hunter2"), "postgres://h/db?pass=redacted");
  EXPECT_EQ(redact_url_password("postgres://user@h/db"), "postgres://user@h/db");
  EXPECT_EQ(redact_url_password("memory"), "memory");
}

}  // namespace
}  // namespace qv::gateway::mirror
