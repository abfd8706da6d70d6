// Git on a repository nobody vouches for, with the real git: it finds the repository git itself
// would find (a `.git` folder, a `.git` file of a separate git folder, a linked work tree, an
// object hash of its own, upwards or not), answers what plain git answers there, keeps the
// repository's own way of comparing and printing files, takes nothing of its configuration that is
// not a plain word, writes nothing to the repository and leaves no private folder behind.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "gateway/src/policy/repository_git.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::policy {
namespace {

namespace fs = std::filesystem;

class RepositoryGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch());
    ProcessOptions version;
    version.program = "git";
    version.args = {"--version"};
    auto probe = run_process_blocking(std::move(version));
    if (!probe || !probe->success()) GTEST_SKIP() << "git is not installed";
  }
  fs::path root() const { return fs::canonical(dir_.path()); }
  fs::path scratch() const { return root() / "tmp"; }
  // Plain git's answer in `folder` (its standard output; failing is a test failure).
  std::string plain(const fs::path& folder, const std::string& command) {
    ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", command};
    o.cwd = folder;
    o.env = scrubbed_environment({"GIT_*"});
    auto r = run_process_blocking(std::move(o));
    EXPECT_TRUE(r && r->success()) << command << ": " << (r ? r->err : r.error().joined());
    return r ? r->out : std::string();
  }
  // The guarded run's answer in `folder`; none when it failed.
  std::optional<std::string> guarded(const fs::path& folder, std::vector<std::string> args,
                                     bool upwards = true) {
    auto opened = open_folder(folder);
    if (!opened) return std::nullopt;
    RepositoryGitCall call;
    call.args = std::move(args);
    call.search_upwards = upwards;
    auto ran = qv::test::run_coro(run_repository_git(opened->fd, std::move(call)));
    if (!ran || !ran->success()) return std::nullopt;
    return ran->out;
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  qv::test::TempDir dir_;
  qv::test::ScopedEnv env_{{"GIT_CONFIG_GLOBAL", "/dev/null"},
                           {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_AUTHOR_NAME", "t"},
                           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                           {"GIT_COMMITTER_NAME", "t"},
                           {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
                           {"TMPDIR", (fs::canonical(dir_.path()) / "tmp").string()}};
};

TEST_F(RepositoryGitTest, FindsTheRepositoryGitFindsAndAnswersAsItDoes) {
  const std::string commit = "git add -A && git commit -qm one && echo more >> a.txt && echo n > new.txt";
  const fs::path plain_repo = root() / "plain";
  const fs::path separate = root() / "separate";
  const fs::path sha256 = root() / "sha256";
  for (const fs::path& p : {plain_repo, separate, sha256}) fs::create_directories(p / "sub");
  for (const fs::path& p : {plain_repo, separate, sha256}) write(p / "a.txt", "a\n");
  plain(plain_repo, "git init -q . && " + commit);
  plain(separate, "git init -q --separate-git-dir=../separate.git . && " + commit);
  plain(sha256, "git init -q --object-format=sha256 . && " + commit);
  plain(plain_repo, "git worktree add -q ../linked 2>/dev/null && echo w > ../linked/w.txt");
  const fs::path linked = root() / "linked";
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));

  for (const fs::path& repo : {plain_repo, separate, sha256, linked}) {
    SCOPED_TRACE(repo.filename().string());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"rev-parse", "HEAD"},
                                               {"status", "--porcelain"},
                                               {"diff", "--shortstat"},
                                               {"rev-list", "--count", "HEAD"},
                                               {"log", "--oneline", "--no-decorate", "-1"}}) {
      std::string command = "git";
      for (const std::string& a : args) command += " " + a;
      EXPECT_EQ(guarded(repo, args), plain(repo, command)) << command;
    }
  }
  // From a folder inside: found upwards, and not when only the folder's own counts.
  EXPECT_EQ(guarded(plain_repo / "sub", {"rev-parse", "HEAD"}), plain(plain_repo, "git rev-parse HEAD"));
  EXPECT_EQ(guarded(plain_repo / "sub", {"rev-parse", "HEAD"}, false), std::nullopt);
  // No repository, no folder.
  EXPECT_EQ(guarded(scratch(), {"status"}), std::nullopt);
  EXPECT_FALSE(qv::test::run_coro(run_repository_git(nullptr, RepositoryGitCall{{"status"}})));
  EXPECT_TRUE(fs::is_empty(scratch())) << "every private git folder is removed";
}

// How the repository compares and prints its files is its own, as plain words; anything else in its
// configuration, a value that would write more settings included, is not taken.
TEST_F(RepositoryGitTest, KeepsThePlainSettingsOfTheRepositoryAndNothingElse) {
  const fs::path repo = root() / "repo";
  fs::create_directories(repo);
  write(repo / "caf\xc3\xa9.txt", "x\n");
  plain(repo, "git init -q . && git config core.quotepath false");
  EXPECT_EQ(guarded(repo, {"status", "--porcelain"}), "?? caf\xc3\xa9.txt\n");

  const fs::path marker = root() / "ran";
  write(root() / "mark.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\nexec cat\n");
  fs::permissions(root() / "mark.sh", fs::perms::owner_all);
  plain(repo,
        "git add -A && git commit -qm one && echo '* filter=m' > .git/info/attributes && "
        "git config core.eol \"$(printf 'lf\\n[filter \"m\"]\\n\\tclean = %s' '" +
            (root() / "mark.sh").string() + "')\" && printf 'y\\n' > 'caf\xc3\xa9.txt'");
  struct stat index_before {};
  ASSERT_EQ(::stat((repo / ".git" / "index").c_str(), &index_before), 0);
  EXPECT_EQ(guarded(repo, {"diff", "--shortstat"}), " 1 file changed, 1 insertion(+), 1 deletion(-)\n");
  EXPECT_FALSE(fs::exists(marker));
  struct stat index_after {};
  ASSERT_EQ(::stat((repo / ".git" / "index").c_str(), &index_after), 0);
  EXPECT_EQ(index_after.st_mtim.tv_nsec, index_before.st_mtim.tv_nsec) << "the index is not written";
  EXPECT_EQ(index_after.st_mtim.tv_sec, index_before.st_mtim.tv_sec);
}

}  // namespace
}  // namespace qv::gateway::policy
