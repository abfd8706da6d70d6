// Where an entity's work happens: the status read from the entity and the disk, the plan of a
// decision with its exact messages, and `git init` (real git in a folder whose path was taken over, a
// failing one, one that makes nothing, and one that hangs).

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json/record.hpp"
#include "common/process.hpp"
#include "gateway/src/entity/workspace_decision.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

// Home and vault are sibling folders in one temporary directory, so a folder under home is never
// inside the vault by accident.
class WorkspaceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "code");
    fs::create_directories(vault());
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path vault() const { return dir_.path() / "vault"; }
  // An empty .git directory is enough for the status to report a repository, so no real git is
  // needed here.
  fs::path folder(const std::string& name, bool git = false) const {
    const fs::path p = home() / "code" / name;
    fs::create_directories(p);
    if (git) fs::create_directories(p / ".git");
    return p;
  }
  // The vault root is handed over explicitly, which fixes what counts as inside the vault for
  // every case.
  WorkspaceStatus status(const Entity& e) const { return workspace_status_with(e, {vault()}); }

  qv::test::TempDir dir_;
  // Must stay declared after dir_: members are initialised in order and home() reads dir_.
  // Destruction runs in reverse, so the environment is restored before the directory goes.
  qv::test::ScopedEnv env_{{"HOME", home().string()}, {"QUORVESSAN_WORLD_VAULT_ROOT", vault().string()}};
};

// The padded default name shows that the question uses the trimmed one, Acme.
Entity named(std::string name = "  Acme  ") {
  Entity e;
  e.id = "e1";
  e.name = std::move(name);
  e.status = "active";
  return e;
}

TEST_F(WorkspaceStatusTest, NothingRecordedAsksTheQuestion) {
  const WorkspaceStatus s = status(named());
  // Compares the whole text, so key order counts and the unset path and choice must be left out
  // and not written as null. The dash is a separate ordinary literal because escapes are not
  // processed in a raw string.
  EXPECT_EQ(
      json::to_json(s),
      R"({"entityId":"e1","kind":"unset","exists":false,"isVaultFallback":false,"needsDecision":true,)"
      R"("question":"Does Acme have a repo? If not )"
      "\u2014"
      R"( should I just keep it in your local notes, start a new )"
      R"(project folder (I can `git init` it), or do you want to connect GitHub?","options":[)"
      R"({"choice":"local_folder","label":"Point at a folder I already have","detail":"An existing repo checkout )"
      R"(or project directory. I'll work there and nowhere else.","needsPath":true},)"
      R"({"choice":"new_project","label":"Start a new project folder","detail":"I'll create the directory, and )"
      R"(run `git init` in it if you want a repo.","needsPath":true},)"
      R"({"choice":"vault_only","label":"Keep it in notes only","detail":"No code. This entity lives in its )"
      R"(vault folder and agents won't build in it.","needsPath":false},)"
      R"({"choice":"github","label":"Connect GitHub","detail":"Authorize GitHub first, then tell me which local )"
      R"(checkout to work in.","needsPath":false,"via":"/api/entities/e1/connections/sessions"}]})");
}

TEST_F(WorkspaceStatusTest, FolderSettingsDecideInOrder) {
  const fs::path plain = folder("plain");
  const fs::path repo = folder("repo", true);
  const fs::path in_vault = vault() / "notes";
  fs::create_directories(in_vault);
  struct Case {
    const char* name;
    std::optional<std::string> repo_path, local_path, root, choice;
    WorkspaceKind kind;
    std::optional<std::string> path;
    bool exists, fallback, needs;
  };
  // An existing folder outside the vault beats one inside it, even when the vault folder is the
  // repository path. A path given as the repository counts as one without .git. Choosing notes
  // settles the question for a vault folder but does not override a real folder elsewhere.
  const Case cases[] = {
      {"missing folder written with ~",
       {},
       "~/code/app",
       {},
       {},
       WorkspaceKind::Unset,
       "~/code/app",
       false,
       false,
       true},
      {"plain folder",
       {},
       plain.string(),
       {},
       {},
       WorkspaceKind::LocalFolder,
       plain.string(),
       true,
       false,
       false},
      {"folder with .git", {}, "~/code/repo", {}, {}, WorkspaceKind::Repo, repo.string(), true, false, false},
      {"named as the repository",
       plain.string(),
       {},
       {},
       {},
       WorkspaceKind::Repo,
       plain.string(),
       true,
       false,
       false},
      {"repo path in the vault, local folder elsewhere",
       in_vault.string(),
       plain.string(),
       {},
       {},
       WorkspaceKind::LocalFolder,
       plain.string(),
       true,
       false,
       false},
      {"only the vault",
       {},
       in_vault.string(),
       {},
       {},
       WorkspaceKind::VaultOnly,
       in_vault.string(),
       true,
       true,
       true},
      {"only the vault, notes chosen",
       {},
       in_vault.string(),
       {},
       " Vault_Only ",
       WorkspaceKind::VaultOnly,
       in_vault.string(),
       true,
       true,
       false},
      {"notes chosen but a folder exists",
       {},
       plain.string(),
       {},
       "vault_only",
       WorkspaceKind::LocalFolder,
       plain.string(),
       true,
       false,
       false},
      {"web address is no folder",
       {},
       "https://example.com",
       {},
       {},
       WorkspaceKind::Unset,
       "https://example.com",
       false,
       false,
       true},
      {"default root",
       {},
       {},
       plain.string(),
       {},
       WorkspaceKind::LocalFolder,
       plain.string(),
       true,
       false,
       false},
  };
  for (const auto& c : cases) {
    Entity e = named();
    e.setup.repo_path = c.repo_path;
    e.local_path = c.local_path;
    e.default_workspace_root = c.root;
    e.setup.workspace_choice = c.choice;
    const WorkspaceStatus s = status(e);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    // An existing folder is reported with ~ expanded, while a missing one keeps the text as it was
    // written, such as ~/code/app.
    EXPECT_EQ(s.path, c.path) << c.name;
    EXPECT_EQ(s.exists, c.exists) << c.name;
    EXPECT_EQ(s.is_vault_fallback, c.fallback) << c.name;
    EXPECT_EQ(s.needs_decision, c.needs) << c.name;
    // The question is present exactly when a decision is needed, so a caller may test either.
    EXPECT_EQ(s.question.has_value(), c.needs) << c.name;
  }
}

TEST_F(WorkspaceStatusTest, NotesOnlyPointsAtTheMirrorFolder) {
  Entity e = named();
  e.owner = " acme ";
  // The choice is matched and reported in lower case, and the owner is trimmed before the mirror
  // folder is worked out. The time of asking loses its outer blanks but keeps its capitals.
  e.setup.workspace_choice = "VAULT_only";
  e.setup.workspace_asked_at = "  2026-01-01T00:00:00Z ";
  const WorkspaceStatus s = status(e);
  EXPECT_EQ(s.kind, WorkspaceKind::VaultOnly);
  EXPECT_EQ(s.path, mirror::entity_dir("acme", e).string());
  // Nothing has created the mirror folder yet. A missing folder does not reopen the question once
  // notes are chosen.
  EXPECT_FALSE(s.exists);
  EXPECT_TRUE(s.is_vault_fallback);
  EXPECT_FALSE(s.needs_decision);
  EXPECT_EQ(s.choice, "vault_only");
  EXPECT_EQ(s.asked_at, "2026-01-01T00:00:00Z");
}

TEST_F(WorkspaceStatusTest, PlansAndTheirMessages) {
  // Backs the last row of the table, where the path names something that exists but is not a
  // directory.
  std::ofstream(home() / "file.txt") << "x";
  const std::string h = home().string();
  struct Case {
    std::string choice;
    std::optional<std::string> path;
    bool git;
    std::string message;  // the plan's message, or the error's
    std::optional<std::string> recorded;
    int status = 0;  // 0: planned
  };
  // The choice is trimmed and lowered before it is matched, so FTP is refused as 'ftp'. A given
  // path turns repo and github into local_folder, and new_project is recorded as repo when git is
  // wanted. Notes ignore the path, so even a relative one passes. A blank path counts as none, and
  // a lone ~ counts as relative.
  const Case cases[] = {
      {" Local_Folder ", "~/code/app", false, "Working in " + h + "/code/app.", "local_folder"},
      {"repo", "/srv/x", false, "Working in /srv/x.", "local_folder"},
      {"github", " /srv/x ", false, "Working in /srv/x.", "local_folder"},
      {"new_project", "/srv/x", true, "New git project at /srv/x.", "repo"},
      {"new_project", "/srv/x", false, "New project folder at /srv/x.", "local_folder"},
      {"vault_only", "relative/ignored", false,
       "Notes only. Agents will use this entity's vault folder and won't build in it.", "vault_only"},
      {"github", std::nullopt, false,
       "Authorize GitHub, then come back and tell me which local checkout to work in.", std::nullopt},
      {"", std::nullopt, false,
       "'' is not a workspace choice. Use local_folder, new_project, vault_only, or github.", std::nullopt,
       400},
      {"FTP", "/x", false,
       "'ftp' is not a workspace choice. Use local_folder, new_project, vault_only, or github.", std::nullopt,
       400},
      {"new_project", std::nullopt, true, "The 'new_project' choice needs a path.", std::nullopt, 400},
      {" LOCAL_FOLDER ", "   ", false, "The 'local_folder' choice needs a path.", std::nullopt, 400},
      {"local_folder", " code/app ", false,
       "'code/app' is a relative path. Give an absolute path or one starting with ~/ so it is unambiguous "
       "which "
       "folder you mean.",
       std::nullopt, 400},
      {"local_folder", "~", false,
       "'~' is a relative path. Give an absolute path or one starting with ~/ so it is unambiguous which "
       "folder you "
       "mean.",
       std::nullopt, 400},
      {"new_project", "~/file.txt", false, "'" + h + "/file.txt' exists but is not a directory.",
       std::nullopt, 400},
  };
  for (const auto& c : cases) {
    auto plan = plan_decision("e1", WorkspaceDecision{c.choice, c.path, c.git});
    // Rows with a status expect a refusal. They must skip the checks below, because a failed plan
    // holds no value to read.
    if (c.status) {
      ASSERT_FALSE(plan) << c.choice;
      EXPECT_EQ(plan.error().message(), c.message);
      EXPECT_EQ(plan.error().http_status(), c.status);
      continue;
    }
    ASSERT_TRUE(plan) << c.choice << ": " << plan.error().message();
    EXPECT_EQ(plan->message, c.message);
    EXPECT_EQ(plan->workspace_choice, c.recorded) << c.choice;
    // Git is set up for a new project alone. Comparing with the raw text works because the rows
    // that ask for git spell the choice exactly so.
    EXPECT_EQ(plan->init_git, c.git && c.choice == "new_project") << c.choice;
  }
  // Without a checkout path the plan creates no directory and instead names the endpoint where the
  // connection starts.
  auto github = plan_decision("e1", WorkspaceDecision{"github", std::nullopt, false});
  EXPECT_EQ(github->next_endpoint, "/api/entities/e1/connections/sessions");
  EXPECT_FALSE(github->ensure_dir);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((WorkspaceError{WorkspaceError::Kind::GitMissing, ""}.http_status()), 424);
}

TEST(WorkspaceDecisionBody, ReadsAndRefuses) {
  // A null path reads as absent, an unknown key is ignored and a missing gitInit means false.
  auto d = json::decode<WorkspaceDecision>(R"({"choice":"x","path":null,"extra":1})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->path);
  EXPECT_FALSE(d->git_init);
  // Refused in turn: no choice, a choice of the wrong type, a null where a plain true or false
  // belongs, and a repeated key.
  for (const char* bad : {R"({"path":"/x"})", R"({"choice":1})", R"({"choice":"x","gitInit":null})",
                          R"({"choice":"x","choice":"y"})"}) {
    EXPECT_FALSE(json::decode<WorkspaceDecision>(bad)) << bad;
  }
}

class GitInitTest : public ::testing::Test {
 protected:
  fs::path fresh(const std::string& name) {
    const fs::path p = root() / name;
    fs::create_directories(p);
    return p;
  }
  // Returns an open handle to the folder, which is what git_init works on in place of a path. If
  // opening fails the test is marked failed and the result is null.
  std::shared_ptr<const FileDescriptor> opened(const fs::path& p) {
    auto fd = open_folder_exactly(p);
    EXPECT_TRUE(fd) << p;
    return fd ? *fd : nullptr;
  }
  // Resolved to its real location, so a temporary directory that is itself reached through a link
  // does not put that link into the paths used here.
  fs::path root() const { return fs::canonical(dir_.path()); }
  // Where git's private folders are made.
  fs::path scratch() const { return root() / "tmp"; }
  // Whether a private folder of git's was left behind.
  bool left_over() const {
    // The iterator throws if the scratch folder is missing, which is why SetUp creates it before
    // any test body runs.
    for (const auto& entry : fs::directory_iterator(scratch())) {
      if (entry.path().filename().string().starts_with("qv-git-init-")) return true;
    }
    return false;
  }

  qv::test::TempDir dir_;
  // Points temporary files at the same folder as scratch(), so left_over() looks where git's
  // private folder is made. It reads dir_ and so must be declared after it.
  qv::test::ScopedEnv tmp_{"TMPDIR", (fs::canonical(dir_.path()) / "tmp").string()};
  void SetUp() override { fs::create_directories(scratch()); }
};

// The repository lands in the folder that was opened, though its path leads elsewhere by the time
// git runs: the folder moved and a link to another took its name.
TEST_F(GitInitTest, RealGitMakesARepositoryInTheOpenedFolder) {
  const fs::path p = fresh("proj");
  const fs::path outside = fresh("outside");
  // Opened before the rename: from here on the handle stands for the original folder, whatever its
  // old name comes to mean.
  auto folder = opened(p);
  // The move has to come first, since it frees the name that the link then takes.
  fs::rename(p, root() / "moved");
  fs::create_directory_symlink(outside, p);

  auto done = qv::test::run_coro(git_init(folder));
  ASSERT_TRUE(done) << done.error().message();
  const fs::path repo = root() / "moved";
  EXPECT_TRUE(fs::is_directory(repo / ".git" / "objects"));
  EXPECT_TRUE(fs::is_regular_file(repo / ".git" / "HEAD"));
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing is made through the link";
  EXPECT_FALSE(left_over()) << "git's private folder is removed";
  // A repository git itself takes for one, its hooks as executable as git made them.
  ProcessOptions check;
  // The real git judges the result from inside the moved folder, so this test needs git on the
  // PATH.
  check.program = "git";
  check.args = {"rev-parse", "--is-inside-work-tree"};
  check.cwd = repo;
  auto checked = run_process_blocking(check);
  // Either the process could not be started or it ended badly, and the message shows whichever
  // error applies.
  ASSERT_TRUE(checked && checked->success()) << (checked ? checked->err : checked.error().joined());
  EXPECT_EQ(checked->out, "true\n");
  // The iterator throws when the hooks folder is absent, so this also requires that folder to have
  // reached the repository.
  for (const auto& hook : fs::directory_iterator(repo / ".git" / "hooks")) {
    EXPECT_NE(hook.status().permissions() & fs::perms::owner_exec, fs::perms::none) << hook.path();
  }
  // A missing handle is reported as an error and not dereferenced.
  EXPECT_FALSE(qv::test::run_coro(git_init(nullptr)));
}

TEST_F(GitInitTest, FailingHangingAndSkippedGit) {
  qv::test::FakeCliOnPath fake({"git"});
  // Fails: its standard error is the reason.
  fake.set_scenario("git", {{"steps", {{{"err", "  fatal: no room\n"}}}}, {"exit", 3}});
  auto failed = qv::test::run_coro(git_init(opened(fresh("a"))));
  ASSERT_FALSE(failed);
  // The blanks and line break around git's error text are trimmed before it joins the message.
  EXPECT_EQ(failed.error().message(), "git init failed: fatal: no room");
  EXPECT_EQ(failed.error().http_status(), 424);
  // Fails silently: the exit status is the reason.
  fake.set_scenario("git", {{"exit", 2}});
  failed = qv::test::run_coro(git_init(opened(fresh("b"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "git init failed: git exited with exit status: 2");
  // Says it succeeded but made nothing: nothing is copied, and the folder is no repository.
  fake.set_scenario("git", {{"exit", 0}});
  failed = qv::test::run_coro(git_init(opened(fresh("e"))));
  ASSERT_FALSE(failed);
  // The exit status alone is not believed: the error names the .git that should have appeared.
  EXPECT_NE(failed.error().message().find(".git"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(fs::is_empty(root() / "e"));
  EXPECT_FALSE(left_over());

  // Hangs, with a child of its own holding the pipes: the time limit ends the whole group.
  const fs::path pid_file = fake.dir() / "grandchild.pid";
  fake.set_scenario("git", {{"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  // A limit of 300 milliseconds keeps the test short. Ending git alone would not be enough, as its
  // child would live on with the pipes still open.
  auto hung = qv::test::run_coro(git_init(opened(fresh("c")), std::chrono::milliseconds(300)));
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().message().find("did not finish"), std::string::npos) << hung.error().message();
  const pid_t grandchild = qv::test::read_pid(pid_file);
  // Stops here unless a real process id was read, since zero or a negative number would not name
  // that one child.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(qv::test::dies_soon(grandchild));

  // A folder that already holds ".git" is left alone: git is not run.
  const fs::path record = fake.record_path("git");
  // Cleared first, so that a record found afterwards can have come from the run below and no
  // earlier one.
  fs::remove(record);
  fake.set_scenario("git", {{"record", record.string()}, {"exit", 1}});
  const fs::path repo = fresh("d");
  // Here .git is a regular file, the form git uses for linked worktrees and submodules. Its
  // presence must be enough, whether or not it is a directory.
  std::ofstream(repo / ".git") << "gitdir: elsewhere";
  EXPECT_TRUE(qv::test::run_coro(git_init(opened(repo))));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(left_over());
}

TEST(LocateGit, FirstRegularFileOnPath) {
  qv::test::TempDir dir;
  fs::create_directories(dir.path() / "a" / "git");  // a folder named git does not count
  fs::create_directories(dir.path() / "b");
  // An empty file created without execute permission is still found, so the search goes by file
  // type and not by whether the file can run.
  std::ofstream(dir.path() / "b" / "git") << "";
  // Folder a comes first on the PATH, so the search has to pass over its directory named git and
  // go on to b.
  qv::test::ScopedEnv env("PATH", (dir.path() / "a").string() + ":" + (dir.path() / "b").string());
  EXPECT_EQ(locate_git(), dir.path() / "b" / "git");
}

}  // namespace
}  // namespace qv::gateway
