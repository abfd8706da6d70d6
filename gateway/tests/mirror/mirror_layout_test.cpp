#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gateway/src/mirror/layout.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"

namespace qv::gateway::mirror {
namespace {

using mirror_test::TempHome;

// Every file below `root` with its modification time in nanoseconds.
std::map<std::string, int64_t> snapshot(const fs::path& root) {
  std::map<std::string, int64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return out;
}

TEST_F(TempHome, FirstRunLaysOutTheWorkspaceAndASecondChangesNothing) {
  ManualClock clock(mirror_test::fixed_time());
  ensure_workspace_layout("default", clock);
  const fs::path root = ws();
  for (const char* dir : {"chats", "entities", "consolidations", "environments", "inbox/notes", "inbox/tasks",
                          "inbox/reminders", "actions", "missions", "recurring", "outputs", "runs"}) {
    EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
  }
  size_t readmes = 0;
  for (const auto& area : knowledge_areas()) {
    EXPECT_TRUE(fs::is_regular_file(root / area / "README.md")) << area;
    ++readmes;
  }
  EXPECT_EQ(readmes, 8u);
  mirror_test::expect_golden("workspace_readme.md", mirror_test::read_file(root / "README.md"));
  mirror_test::expect_golden("knowledge_area_raw.md", mirror_test::read_file(root / "raw/README.md"));

  struct stat st {};
  ::stat((home_ / ".quorvessan-world").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto before = snapshot(home_);
  clock.advance(std::chrono::hours(1));
  ensure_workspace_layout("default", clock);
  EXPECT_EQ(snapshot(home_), before);
}

TEST_F(TempHome, UserEditsSurviveAndDeletedReadmesComeBack) {
  ManualClock clock(mirror_test::fixed_time());
  ASSERT_TRUE(ensure_workspace_layout_inner(" Acme ", clock));
  const fs::path root = ws("acme");
  EXPECT_NE(mirror_test::read_file(root / "README.md").find("workspace: \" Acme \"\n"), std::string::npos);
  std::ofstream(root / "README.md") << "mine";
  fs::remove(root / "audit/README.md");
  ASSERT_TRUE(ensure_workspace_layout_inner(" Acme ", clock));
  EXPECT_EQ(mirror_test::read_file(root / "README.md"), "mine");
  EXPECT_TRUE(fs::exists(root / "audit/README.md"));
}

TEST_F(TempHome, AFileWhereAFolderBelongsFailsTheLayout) {
  fs::create_directories(ws());
  std::ofstream(ws() / "chats") << "x";
  auto s = ensure_workspace_layout_inner("default");
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs::exists(ws() / "entities"));
  ensure_workspace_layout("default");  // logs and returns
}

// Whatever part of a laid-out workspace goes, the next layout brings it back: the layout is known
// complete between calls only while nothing of it was removed or moved away, and its folder is still
// the one its path names.
TEST_F(TempHome, WhateverOfTheLayoutGoesTheNextCallMakesAgain) {
  ManualClock clock(mirror_test::fixed_time());
  auto complete = [&](const fs::path& root) -> std::string {
    for (const char* dir :
         {"chats", "entities", "consolidations", "environments", "inbox/notes", "inbox/tasks",
          "inbox/reminders", "actions", "missions", "recurring", "outputs", "runs"}) {
      if (!fs::is_directory(root / dir)) return dir;
    }
    for (const auto& area : knowledge_areas()) {
      if (!fs::is_regular_file(root / area / "README.md")) return area + "/README.md";
    }
    return fs::is_regular_file(root / "README.md") ? "" : "README.md";
  };
  const fs::path root = ws();
  const fs::path vault = home_ / ".quorvessan-world/vault";
  struct Case {
    const char* name;
    std::function<void()> take_away;
  };
  const std::vector<Case> cases = {
      {"a folder of the workspace", [&] { fs::remove(root / "chats"); }},
      {"a folder of the inbox", [&] { fs::remove(root / "inbox/tasks"); }},
      {"the inbox", [&] { fs::remove_all(root / "inbox"); }},
      {"an area's read-me", [&] { fs::remove(root / "rules/README.md"); }},
      {"a read-me moved away", [&] { fs::rename(root / "skills/README.md", root / "skills/old.md"); }},
      {"an area with its notes",
       [&] {
         std::ofstream(root / "audit/note.md") << "n";
         fs::remove_all(root / "audit");
       }},
      {"the workspace's read-me", [&] { fs::remove(root / "README.md"); }},
      {"the workspace folder", [&] { fs::remove_all(root); }},
      {"the workspace folder, made again empty",
       [&] {
         fs::remove_all(root);
         fs::create_directories(root);
       }},
      {"the vault moved aside", [&] { fs::rename(vault, home_ / ".quorvessan-world/vault-old"); }},
      {"the vault moved aside and an empty workspace folder put in its place",
       [&] {
         fs::rename(vault, home_ / ".quorvessan-world/vault-older");
         fs::create_directories(root);
       }},
      {"a folder of the workspace after all that", [&] { fs::remove(root / "runs"); }},
  };
  ASSERT_TRUE(ensure_workspace_layout_inner("default", clock));
  ASSERT_EQ(complete(root), "");
  for (const auto& c : cases) {
    c.take_away();
    ASSERT_TRUE(ensure_workspace_layout_inner("default", clock)) << c.name;
    EXPECT_EQ(complete(root), "") << c.name;
    // Nothing more went: called again, it still answers, and the layout is as it was.
    ASSERT_TRUE(ensure_workspace_layout_inner("default", clock)) << c.name;
    EXPECT_EQ(complete(root), "") << c.name;
  }
  // Files that are not the layout's come and go without harm to it.
  std::ofstream(root / "audit/one.md") << "1";
  fs::remove(root / "audit/one.md");
  fs::remove(root / "inbox/tasks/missing.md");
  ASSERT_TRUE(ensure_workspace_layout_inner("default", clock));
  EXPECT_EQ(complete(root), "");
}

TEST(MirrorLayout, AreaNamesMatchExactly) {
  ManualClock clock(mirror_test::fixed_time());
  EXPECT_NE(knowledge_dir_readme("Raw", clock).find("# Knowledge Area\n"), std::string::npos);
  EXPECT_NE(knowledge_dir_readme("raw", clock).find("# Raw Capture\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway::mirror
