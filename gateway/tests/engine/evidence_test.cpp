// What a run changed, measured with the real git in temporary repositories.

#include <filesystem>

#include <gtest/gtest.h>

#include <fstream>

#include "common/json/record.hpp"
#include "common/process.hpp"
#include "gateway/src/engine/evidence.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::evidence {
namespace evidence_test {

namespace fs = std::filesystem;

using qv::test::run_coro;

class EvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions version;
    version.program = "git";
    version.args = {"--version"};
    auto probe = run_process_blocking(std::move(version));
    if (!probe || !probe->success()) GTEST_SKIP() << "git is not installed";
  }

  void sh(const std::string& command) {
    ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", command};
    o.cwd = dir_.path();
    o.env = scrubbed_environment({"GIT_*"});
    auto r = run_process_blocking(std::move(o));
    ASSERT_TRUE(r && r->success()) << command << ": " << (r ? r->err : r.error().joined());
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::trunc) << text;
  }
  std::shared_ptr<const FileDescriptor> folder() {
    auto opened = open_folder(dir_.path());
    return opened ? opened->fd : nullptr;
  }
  std::optional<GitBaseline> before() { return run_coro(snapshot(folder())); }
  EvidencePack after(std::optional<GitBaseline> baseline) { return run_coro(collect(folder(), std::move(baseline))); }

  qv::test::ScopedEnv env_{{"GIT_CONFIG_GLOBAL", "/dev/null"},   {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_AUTHOR_NAME", "t"},             {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                           {"GIT_COMMITTER_NAME", "t"},          {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
                           {"GIT_TERMINAL_PROMPT", "0"}};
  qv::test::TempDir dir_;
};

TEST_F(EvidenceTest, NotARepository) {
  auto baseline = before();
  EXPECT_FALSE(baseline);
  EXPECT_EQ(after(baseline), EvidencePack{});
}

TEST_F(EvidenceTest, FirstCommitsOfAnEmptyRepositoryCountWithoutSummary) {
  sh("git init -q .");
  auto baseline = before();
  ASSERT_TRUE(baseline);
  EXPECT_FALSE(baseline->head);
  write("a.txt", "a\n");
  sh("git add a.txt && git commit -qm one && echo b > b.txt && git add b.txt && git commit -qm two");
  const auto pack = after(baseline);
  EXPECT_TRUE(pack.is_git);
  EXPECT_EQ(pack.commits, 2u);
  EXPECT_EQ(pack.files_changed, 0u);
  EXPECT_EQ(pack.insertions, 0u);
}

TEST_F(EvidenceTest, CommitsUntrackedFilesAndFurtherEdits) {
  sh("git init -q . && printf 'x\\n' > kept.txt && printf 'y\\n' > dirty.txt && git add . && git commit -qm base");
  write("dirty.txt", "y\nchanged\n");
  auto baseline = before();
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->dirty_paths, (std::set<std::string>{"dirty.txt"}));

  // The run: edits the dirty file further, adds an untracked one, commits a change to another.
  write("dirty.txt", "y\nchanged\nagain\n");
  write("new.txt", "n\n");
  sh("printf 'x\\nz\\nw\\n' > kept.txt && git commit -qm run kept.txt");
  const auto pack = after(baseline);
  EXPECT_EQ(pack.commits, 1u);
  EXPECT_EQ(pack.files_changed, 1u);
  EXPECT_EQ(pack.insertions, 2u);
  EXPECT_EQ(pack.dirty_delta, (std::vector<std::string>{"new.txt"}));
  EXPECT_TRUE(pack.dirty_content_changed);
}

TEST_F(EvidenceTest, CommittingWhatWasDirtyClearsTheDelta) {
  sh("git init -q . && echo a > a.txt && git add . && git commit -qm base && echo more >> a.txt");
  auto baseline = before();
  sh("git commit -qam run");
  const auto pack = after(baseline);
  EXPECT_EQ(pack.commits, 1u);
  EXPECT_TRUE(pack.dirty_delta.empty());
  EXPECT_TRUE(pack.dirty_content_changed);
}

// A run may rewrite its repository's configuration; measuring what it did must never start what
// that configuration names.
TEST_F(EvidenceTest, TheRepositorysConfigurationStartsNothing) {
  sh("git init -q . && echo a > a.txt && git add a.txt && git commit -qm one");
  const auto marker = dir_.path() / ".." / (dir_.path().filename().string() + "-ran");
  write("monitor.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  sh("chmod +x monitor.sh && mkdir -p hooks && cp monitor.sh hooks/post-index-change && "
     "git config core.fsmonitor \"$PWD/monitor.sh\" && git config core.hooksPath \"$PWD/hooks\" && "
     "git config core.pager \"$PWD/monitor.sh\"");
  sh("git status --porcelain >/dev/null; true");
  ASSERT_TRUE(fs::exists(marker)) << "the case is worth something: plain git runs the configured program";
  fs::remove(marker);

  auto baseline = before();
  ASSERT_TRUE(baseline);
  write("a.txt", "b\n");
  (void)after(baseline);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(EvidenceParsers, ShortStat) {
  EXPECT_EQ(parse_shortstat(" 3 files changed, 10 insertions(+), 2 deletions(-)\n"), (ShortStat{3, 10, 2}));
  EXPECT_EQ(parse_shortstat(" 1 file changed, 1 deletion(-)"), (ShortStat{1, 0, 1}));
  EXPECT_EQ(parse_shortstat(""), ShortStat{});
  EXPECT_EQ(parse_shortstat("4294967296 files changed, +5 insertions"), (ShortStat{0, 5, 0}));
  EXPECT_EQ(parse_shortstat("- files, 2 things, 7 files"), (ShortStat{7, 0, 0}));
}

TEST(EvidenceParsers, PorcelainPaths) {
  EXPECT_EQ(porcelain_paths("?? a\r\n M src/x.cpp\nR  old -> new\n?? \"sp ace\"\nabc\n M src/x.cpp"),
            (std::set<std::string>{"\"sp ace\"", "a", "old -> new", "src/x.cpp"}));
}

TEST(EvidenceParsers, JsonForm) {
  EvidencePack pack{true, 1, 2, 3, 4, {"a"}, true};
  EXPECT_EQ(json::to_json(pack),
            R"({"isGit":true,"commits":1,"filesChanged":2,"insertions":3,"deletions":4,"dirtyDelta":["a"],"dirtyContentChanged":true})");
  EXPECT_EQ(json::from_json<EvidencePack>(
                R"({"isGit":true,"commits":1,"filesChanged":2,"insertions":3,"deletions":4,"dirtyDelta":["a"],"dirtyContentChanged":true,"extra":0})"),
            pack);
  EXPECT_EQ(json::from_json<EvidencePack>(R"([true,1,2,3,4,["a"],true])"), pack);
  EXPECT_FALSE(json::from_json<EvidencePack>(
      R"({"isGit":true,"commits":1,"filesChanged":2,"insertions":3,"deletions":4,"dirtyContentChanged":true})"));
}

}  // namespace evidence_test
}  // namespace qv::gateway::evidence
