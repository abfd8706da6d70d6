#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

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

TEST(MirrorLayout, AreaNamesMatchExactly) {
  ManualClock clock(mirror_test::fixed_time());
  EXPECT_NE(knowledge_dir_readme("Raw", clock).find("# Knowledge Area\n"), std::string::npos);
  EXPECT_NE(knowledge_dir_readme("raw", clock).find("# Raw Capture\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway::mirror
