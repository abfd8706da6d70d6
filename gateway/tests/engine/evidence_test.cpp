// What a run changed, measured with the real git in temporary repositories.

#include <algorithm>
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
  // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without git reports
  // these tests as skipped rather than failed. The tests declared with plain TEST do not use this
  // fixture and run there too.
  void SetUp() override {
    ProcessOptions version;
    version.program = "git";
    version.args = {"--version"};
    auto probe = run_process_blocking(std::move(version));
    if (!probe || !probe->success()) GTEST_SKIP() << "git is not installed";
  }

  // Runs a shell command in the test's folder. ASSERT_TRUE returns from this helper only: after a
  // failed command the failure is recorded, but the calling test goes on.
  void sh(const std::string& command) {
    ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", command};
    o.cwd = dir_.path();
    o.env = scrubbed_environment({"GIT_*"});
    auto r = run_process_blocking(std::move(o));
    ASSERT_TRUE(r && r->success()) << command << ": " << (r ? r->err : r.error().joined());
  }
  // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
  // text is on disk before the next git command looks at it.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::trunc) << text;
  }
  // Opens the folder afresh on each call, so before() and after() reach it through separate
  // descriptors. A folder that cannot be opened gives a null pointer.
  std::shared_ptr<const FileDescriptor> folder() {
    auto opened = open_folder(dir_.path());
    return opened ? opened->fd : nullptr;
  }
  // The pair around a run: take the snapshot first, let the run happen, then collect against it.
  // after() takes its own copy of the baseline, so the test can still look at the one it holds.
  std::optional<GitBaseline> before() { return run_coro(snapshot(folder())); }
  EvidencePack after(std::optional<GitBaseline> baseline) {
    return run_coro(collect(folder(), std::move(baseline)));
  }

  // An empty global configuration and no system one keep the machine's own git settings out of the
  // results. The names and addresses let git commit without a configured identity. As a member
  // this is in place before SetUp runs and undone after the test.
  qv::test::ScopedEnv env_{{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_AUTHOR_NAME", "t"},           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                           {"GIT_COMMITTER_NAME", "t"},        {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
                           {"GIT_TERMINAL_PROMPT", "0"}};
  qv::test::TempDir dir_;
};

// Outside a repository there is no baseline, and collecting without one gives the default pack
// instead of an error.
TEST_F(EvidenceTest, NotARepository) {
  auto baseline = before();
  EXPECT_FALSE(baseline);
  EXPECT_EQ(after(baseline), EvidencePack{});
}

// In a new repository HEAD points at a branch with no commit, so the baseline exists but its head
// is empty. Both later commits are counted, yet with no starting commit to compare against the
// file and line numbers stay zero, although each commit adds a line.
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
  sh("git init -q . && printf 'x\\n' > kept.txt && printf 'y\\n' > dirty.txt && git add . && git commit -qm "
     "base");
  // Written after the base commit and before the snapshot, so this path is already uncommitted
  // when the run starts.
  write("dirty.txt", "y\nchanged\n");
  auto baseline = before();
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->dirty_paths, (std::set<std::string>{"dirty.txt"}));

  // The run: edits the dirty file further, adds an untracked one, commits a change to another.
  write("dirty.txt", "y\nchanged\nagain\n");
  write("new.txt", "n\n");
  // Naming the path makes git commit that file alone, which leaves dirty.txt and new.txt
  // uncommitted. kept.txt grows from x to x, z, w: one file changed and two insertions.
  sh("printf 'x\\nz\\nw\\n' > kept.txt && git commit -qm run kept.txt");
  const auto pack = after(baseline);
  EXPECT_EQ(pack.commits, 1u);
  EXPECT_EQ(pack.files_changed, 1u);
  EXPECT_EQ(pack.insertions, 2u);
  // The delta lists only paths that became uncommitted during the run. dirty.txt was so before, so
  // its further edit shows in dirty_content_changed instead.
  EXPECT_EQ(pack.dirty_delta, (std::vector<std::string>{"new.txt"}));
  EXPECT_TRUE(pack.dirty_content_changed);
}

// Committing leaves nothing uncommitted, so no path is new and the delta is empty. The flag is
// still set, because the uncommitted change that was there at the start is gone.
TEST_F(EvidenceTest, CommittingWhatWasDirtyClearsTheDelta) {
  sh("git init -q . && echo a > a.txt && git add . && git commit -qm base && echo more >> a.txt");
  auto baseline = before();
  sh("git commit -qam run");
  const auto pack = after(baseline);
  EXPECT_EQ(pack.commits, 1u);
  EXPECT_TRUE(pack.dirty_delta.empty());
  EXPECT_TRUE(pack.dirty_content_changed);
}

// What was uncommitted before the run and changed by it, in ways a line count does not see.
TEST_F(EvidenceTest, FurtherEditsOfWhatWasUncommittedCount) {
  struct Case {
    const char* name;
    std::string before;  // shell, after the base commit, before the start is taken
    std::string run;     // the run
    bool changed;
  };
  // The path lists match before and after in every case, so only the content can tell. Going from
  // "one" to "two" is one line added and one removed against the base both times. In the index
  // case the file on disk reads "one" at both ends and only the staged copy differs, so the index
  // has to be compared as well. Git's short status shows a new folder as "d/", not the file inside
  // it. The last two cases guard the other side: doing nothing, or only reading, must not count.
  const std::vector<Case> cases = {
      {"a line appended to an untracked file", "echo a > notes.txt", "echo b >> notes.txt", true},
      {"an untracked file in a new folder rewritten", "mkdir -p d && echo a > d/n.txt", "echo b > d/n.txt",
       true},
      {"a modified file rewritten to the same line counts", "echo one > a.txt", "echo two > a.txt", true},
      {"a staged file changed in the index only", "echo one > a.txt && git add a.txt",
       "echo two > a.txt && git add a.txt && echo one > a.txt", true},
      {"nothing done", "echo a > notes.txt && echo one > a.txt", "true", false},
      {"an untracked file read", "echo a > notes.txt", "cat notes.txt > /dev/null", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a repository of its own, so nothing left by one can count as a change in the
    // next.
    const fs::path repo = dir_.path() / ("case-" + std::to_string(n++));
    fs::create_directories(repo);
    // The case's preparation is chained to the base commit, so a failure anywhere in it is
    // reported by sh with the full command.
    sh("cd '" + repo.string() +
       "' && git init -q . && echo base > a.txt && git add . && git commit -qm base && " + c.before);
    auto opened = open_folder(repo);
    ASSERT_TRUE(opened);
    auto baseline = run_coro(snapshot(opened->fd));
    ASSERT_TRUE(baseline);
    sh("cd '" + repo.string() + "' && " + c.run);
    // The same open descriptor serves both the snapshot and the collection, so both look at one
    // folder.
    const EvidencePack pack = run_coro(collect(opened->fd, baseline));
    // The path was already uncommitted at the start, so it must not be listed as new. The paths
    // are printed if it is.
    EXPECT_TRUE(pack.dirty_delta.empty()) << ::testing::PrintToString(pack.dirty_delta);
    EXPECT_EQ(pack.dirty_content_changed, c.changed);
  }
}

// Two runs in one folder are told of each other; one run's own uses are not.
TEST(FolderUses, AnotherRunInTheSameFolderMeanwhileIsNoticed) {
  qv::test::TempDir a;
  qv::test::TempDir b;
  auto fa = open_folder(a.path());
  auto fb = open_folder(b.path());
  ASSERT_TRUE(fa && fb);
  // A use lasts as long as its object. This one stays open to the end of the test, while those in
  // the blocks below end with their block.
  FolderUse mine = FolderUse::enter(*fa->fd, "run-1");
  {
    FolderUse own_session = FolderUse::enter(*fa->fd, "run-1");
    FolderUse elsewhere = FolderUse::enter(*fb->fd, "run-2");
    // A second use under the same run id is not another run, and a use in a different folder is
    // not this one, so neither counts as sharing.
    EXPECT_FALSE(own_session.shared());
    EXPECT_FALSE(elsewhere.shared());
  }
  EXPECT_FALSE(mine.shared());
  {
    // The same folder by another path.
    auto again = open_folder(a.path() / ".");
    ASSERT_TRUE(again);
    // The path and the descriptor both differ from those of the first use, so the match has to
    // rest on the folder itself and not on the text of its path.
    FolderUse other = FolderUse::enter(*again->fd, "run-2");
    EXPECT_TRUE(other.shared());
  }
  // Sharing is remembered: the other use was destroyed with its block, but the answer for this one
  // stays true.
  EXPECT_TRUE(mine.shared()) << "the other run has ended, but it worked here during this run";
  FolderUse later = FolderUse::enter(*fa->fd, "run-3");
  EXPECT_TRUE(later.shared()) << "run-1 still works here";
}

// A run may rewrite its repository's configuration, attributes and hooks; measuring what it did
// must never start what they name. Each case arms one way git starts a program, shows that plain git
// starts it there, and then takes the evidence: no marker, and the evidence still measured.
TEST_F(EvidenceTest, NothingTheRepositoryNamesIsStarted) {
  // The markers lie outside the case repositories, so a program that was started leaves its trace
  // without changing what git sees there.
  const fs::path markers = dir_.path() / "markers";
  const fs::path mark = dir_.path() / "mark.sh";
  fs::create_directories(markers);
  // Leaves a marker named by its first argument; as a clean or smudge filter it passes the content on.
  write("mark.sh", "#!/bin/sh\ntouch '" + markers.string() + "/'\"$1\"\n" +
                       "case \"$1\" in clean*|smudge|submodule|included) exec cat ;; esac\nexit 0\n");
  // Git runs the script as a program, so it needs the execute permission that a newly written file
  // lacks.
  fs::permissions(mark, fs::perms::owner_all);
  // The single quotes go into the git configuration with the path, so that the shell git uses to
  // start the command takes the path as one word.
  const std::string m = "'" + mark.string() + "'";
  struct Case {
    std::string name;
    std::string arm;      // shell, in the repository, after the run
    std::string trigger;  // plain git starting the program there; empty: nothing does without a terminal
  };
  // Attributes kept inside the git folder take effect without adding a file to the work tree, so
  // arming a case this way adds no uncommitted path.
  const std::string info = " > .git/info/attributes";
  // Each marker name tells which setting fired. Helper files such as included.config and gpg.sh
  // are written to "..", next to the repository and not in it, so they do not show up as untracked
  // files. The work tree and submodule cases do add paths of their own, .gitattributes and sub.
  const std::vector<Case> cases = {
      {"clean filter", "git config filter.m.clean \"" + m + " clean\" && echo '* filter=m'" + info,
       "git hash-object a.txt"},
      {"clean filter named by the work tree",
       "git config filter.w.clean \"" + m +
           " clean-tree\" && "
           "echo '*.txt filter=w' > .gitattributes",
       "git hash-object a.txt"},
      {"smudge filter", "git config filter.s.smudge \"" + m + " smudge\" && echo '* filter=s'" + info,
       "rm b.txt && git checkout -- b.txt"},
      {"process filter", "git config filter.p.process \"" + m + " process\" && echo '* filter=p'" + info,
       "git hash-object a.txt"},
      {"required filter of an included file",
       "printf '[filter \"i\"]\\n\\tclean = %s included\\n\\trequired = true\\n' \"" + m +
           "\" > ../included.config && "
           "git config include.path \"$PWD/../included.config\" && echo '* filter=i'" +
           info,
       "git hash-object a.txt"},
      {"text conversion", "git config diff.t.textconv \"" + m + " textconv\" && echo '* diff=t'" + info,
       "git diff HEAD~1 HEAD"},
      {"diff driver", "git config diff.x.command \"" + m + " diff-command\" && echo '* diff=x'" + info,
       "git diff HEAD~1 HEAD"},
      {"external diff", "git config diff.external \"" + m + " external\"", "git diff HEAD~1 HEAD"},
      {"fsmonitor", "git config core.fsmonitor \"" + m + " fsmonitor\"", "git status"},
      {"hooks folder",
       "mkdir -p ../hooks && printf '#!/bin/sh\\n%s hook\\n' \"" + m +
           "\" > ../hooks/post-index-change"
           " && chmod +x ../hooks/post-index-change && git config core.hooksPath \"$PWD/../hooks\"",
       "git status"},
      {"hook in the git folder",
       "printf '#!/bin/sh\\n%s git-hook\\n' \"" + m +
           "\" > .git/hooks/post-index-change"
           " && chmod +x .git/hooks/post-index-change",
       "git status"},
      {"pager",
       "git config core.pager \"" + m +
           " pager\" && git config pager.status true && "
           "git config pager.diff true",
       ""},
      // The signature program is started without a shell: a program of its own.
      {"signature program",
       "printf '#!/bin/sh\\n%s gpg\\n' \"" + m +
           "\" > ../gpg.sh && chmod +x ../gpg.sh && "
           "git config gpg.program \"$PWD/../gpg.sh\" && git config log.showSignature true",
       "git log -1"},
      {"ssh command",
       "git config core.sshCommand \"" + m + " ssh\" && git remote add origin ssh://example.invalid/x",
       "git fetch -q origin"},
      {"credential helper", "git config credential.helper \"!" + m + " credential\"",
       "printf 'protocol=https\\nhost=example.invalid\\n\\n' | git credential fill"},
      {"submodule with its own clean filter",
       "git init -q sub && cd sub && echo s > s.txt && git add s.txt && git commit -qm s && "
       "git config filter.m.clean \"" +
           m + " submodule\" && echo '* filter=m'" + info +
           " && "
           "cd .. && git add sub 2>/dev/null && echo t > sub/s.txt",
       "git status"},
  };
  // Builds the commit object by hand, so no signing key is needed. The tree comes from the index,
  // so the run's new file must be staged before this is executed. The signature's further lines
  // each begin with a space, as git requires for a header that spans lines, and update-ref then
  // moves the branch to the new commit.
  const std::string signed_head =
      // The run's commit carries a signature, so that a signature check has something to check.
      "tree=$(git write-tree) && parent=$(git rev-parse HEAD) && "
      "printf 'tree %s\\nparent %s\\nauthor t <t@example.invalid> 1700000000 +0000\\n"
      "committer t <t@example.invalid> 1700000000 +0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n \\n iQEz\\n"
      " -----END PGP SIGNATURE-----\\n\\nrun\\n' \"$tree\" \"$parent\" > ../commit.txt && "
      "git update-ref HEAD $(git hash-object -t commit -w ../commit.txt)";
  // Stat data changed, content the same size: git must read the files to know what changed.
  const std::string touch = "printf 'b\\n' > a.txt && touch -d '2001-01-01 00:00' b.txt";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra level gives each case a private parent folder for the files its arming writes to
    // "..".
    const fs::path repo = dir_.path() / ("case-" + std::to_string(n++)) / "repo";
    fs::create_directories(repo);
    // Like sh, but it reports success instead of asserting, because some triggers are bound to
    // fail, such as the fetch from a host that does not exist. With prompts turned off git fails
    // there rather than waiting for input.
    const auto run = [&](const std::string& command) {
      ProcessOptions o;
      o.program = "sh";
      o.args = {"-c", command};
      o.cwd = repo;
      o.env = scrubbed_environment({"GIT_*"});
      o.env->push_back("GIT_TERMINAL_PROMPT=0");
      auto r = run_process_blocking(std::move(o));
      return r && r->success();
    };
    ASSERT_TRUE(
        run("git init -q . && printf 'a\\n' > a.txt && printf 'b\\n' > b.txt && git add . && "
            "git commit -qm one"));
    auto opened = open_folder(repo);
    ASSERT_TRUE(opened);
    // Taken before the run and before the arming, so the run's commit and edits all count against
    // it.
    auto baseline = run_coro(snapshot(opened->fd));
    ASSERT_TRUE(baseline);
    // The run: a signed commit of a new file, and a file changed after it.
    ASSERT_TRUE(run("printf 'n\\n' > new.txt && git add new.txt && " + signed_head + " && " + touch));
    ASSERT_TRUE(run(c.arm)) << c.arm;
    // Arming uses git itself and could already start the program, so the folder is emptied before
    // anything is measured.
    for (const auto& left : fs::directory_iterator(markers)) fs::remove(left.path());
    // The control: plain git has to leave a marker, or the empty folder checked later would prove
    // nothing. The trigger's own result is ignored, since only the marker matters.
    if (!c.trigger.empty()) {
      run(c.trigger);
      EXPECT_FALSE(fs::is_empty(markers)) << "plain git starts nothing here: " << c.trigger;
      for (const auto& left : fs::directory_iterator(markers)) fs::remove(left.path());
      // The trigger may have refreshed git's record of the files or rewritten b.txt. Touching them
      // again brings back the state in which git has to read their content.
      ASSERT_TRUE(run(touch));
    }

    // Taking a snapshot runs git as well, so it is exercised with the trap armed; its markers are
    // counted together with those of the collection.
    ASSERT_TRUE(run_coro(snapshot(opened->fd)));
    const EvidencePack pack = run_coro(collect(opened->fd, baseline));
    // The names are gathered instead of testing for an empty folder, so a failure says which
    // program was started.
    std::vector<std::string> started;
    for (const auto& left : fs::directory_iterator(markers))
      started.push_back(left.path().filename().string());
    EXPECT_TRUE(started.empty()) << "the evidence step started: " << ::testing::PrintToString(started);
    EXPECT_TRUE(pack.is_git);
    // The one commit adds new.txt, which makes one changed file. The edit of a.txt was not
    // committed and has to appear in the delta instead. These checks show that the evidence was
    // really measured and not just given up to avoid the programs.
    EXPECT_EQ(pack.commits, 1u);
    EXPECT_EQ(pack.files_changed, 1u);
    // Looks for a.txt instead of comparing the full list, because some arming steps add
    // uncommitted paths too.
    EXPECT_NE(std::find(pack.dirty_delta.begin(), pack.dirty_delta.end(), "a.txt"), pack.dirty_delta.end())
        << ::testing::PrintToString(pack.dirty_delta);
    EXPECT_TRUE(pack.dirty_content_changed);
  }
}

// Numbers are matched to the word that follows them, and a part that is absent counts as zero: one
// deletion alone gives {1, 0, 1}. 4294967296 is one more than 32 bits can hold, so that part reads
// as zero while the "+5" after it still counts. A part without a number, or with an unknown word,
// is passed over.
TEST(EvidenceParsers, ShortStat) {
  EXPECT_EQ(parse_shortstat(" 3 files changed, 10 insertions(+), 2 deletions(-)\n"), (ShortStat{3, 10, 2}));
  EXPECT_EQ(parse_shortstat(" 1 file changed, 1 deletion(-)"), (ShortStat{1, 0, 1}));
  EXPECT_EQ(parse_shortstat(""), ShortStat{});
  EXPECT_EQ(parse_shortstat("4294967296 files changed, +5 insertions"), (ShortStat{0, 5, 0}));
  EXPECT_EQ(parse_shortstat("- files, 2 things, 7 files"), (ShortStat{7, 0, 0}));
}

// The path starts after two status letters and a space, so "abc" is too short to hold one. The
// carriage return is dropped, the repeated line collapses in the set, and a rename or a quoted
// name is kept just as git printed it.
TEST(EvidenceParsers, PorcelainPaths) {
  EXPECT_EQ(porcelain_paths("?? a\r\n M src/x.cpp\nR  old -> new\n?? \"sp ace\"\nabc\n M src/x.cpp"),
            (std::set<std::string>{"\"sp ace\"", "a", "old -> new", "src/x.cpp"}));
}

TEST(EvidenceParsers, JsonForm) {
  EvidencePack pack{true, 1, 2, 3, 4, {"a"}, true};
  EXPECT_EQ(
      json::to_json(pack),
      R"({"isGit":true,"commits":1,"filesChanged":2,"insertions":3,"deletions":4,"dirtyDelta":["a"],"dirtyContentChanged":true})");
  EXPECT_EQ(
      json::from_json<EvidencePack>(
          R"({"isGit":true,"commits":1,"filesChanged":2,"insertions":3,"deletions":4,"dirtyDelta":["a"],"dirtyContentChanged":true,"extra":0})"),
      pack);
  // The array form fills the fields by position, so their order is part of the format: moving one
  // would change what such an array means.
  EXPECT_EQ(json::from_json<EvidencePack>(R"([true,1,2,3,4,["a"],true])"), pack);
  // dirtyDelta is missing here. An unknown field is ignored, as the "extra" above shows, but an
  // absent one refuses the whole object instead of reading as an empty list.
  EXPECT_FALSE(json::from_json<EvidencePack>(
      R"({"isGit":true,"commits":1,"filesChanged":2,"insertions":3,"deletions":4,"dirtyContentChanged":true})"));
}

}  // namespace evidence_test
}  // namespace qv::gateway::evidence
