// The import machinery without the HTTP frame: classifying a source, the job table's rules (eviction,
// ownership, a committed job staying committed, one commit per job, the per-workspace cap), seeding
// a draft from an entity, how a local analysis's answer becomes a draft, the read-only session's
// command line, and the folder's history as the gateway reads it.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/unicode.hpp"
#include "gateway/src/engine/agent_sessions.hpp"
#include "gateway/src/entity/import_jobs.hpp"
#include "gateway/src/entity/local_source_analysis.hpp"
#include "gateway/tests/support/folder_swapper.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The history of the folder at `folder`, opened as the import opens it (a missing one: nothing).
std::optional<std::string> history_at(const fs::path& folder) {
  auto opened = open_folder(folder);
  return qv::test::run_coro(recent_history(opened ? opened->fd : nullptr));
}

TEST(EntityImportClassify, LocalFoldersRepositoriesAndAddresses) {
  qv::test::TempDir home;
  qv::test::ScopedEnv env("HOME", home.path().string());
  fs::create_directories(home.path() / "plain");
  fs::create_directories(home.path() / "repo");
  write_file(home.path() / "repo" / ".git", "gitdir: /elsewhere\n");  // a worktree's .git is a file
  fs::create_directories(home.path() / "clone" / ".git");
  write_file(home.path() / "file.txt", "x");
  const std::string h = home.path().string();
  struct Case {
    std::string input;
    int status;  // 0: classified
    bool local;
    std::string source;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"", 400, false, "", ""},
      {"   ", 400, false, "", ""},
      {"  https://example.com/page  ", 0, false, "https://example.com/page", "website"},
      {"http://example.com", 0, false, "http://example.com", "website"},
      {"HTTPS://example.com", 400, false, "", ""},  // tried as a path: nothing there
      {"~/plain", 0, true, h + "/plain", "local_folder"},
      {" ~/repo ", 0, true, h + "/repo", "local_repo"},
      {h + "/clone", 0, true, h + "/clone", "local_repo"},
      {h + "/file.txt", 400, false, "", ""},
      {h + "/missing", 400, false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = classify_source(c.input);
    if (c.status) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.status) << c.input;
      continue;
    }
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(got->local, c.local) << c.input;
    EXPECT_EQ(got->source, c.source) << c.input;
    EXPECT_EQ(got->kind, c.kind) << c.input;
  }
}

TEST(EntityImportClassify, LinksKeepFiveWebAddresses) {
  std::vector<std::string> links = {" https://a.example ", "ftp://b.example", "", "http://c.example"};
  for (int i = 0; i < 7; ++i) links.push_back("https://more.example/" + std::to_string(i));
  EXPECT_EQ(normalise_import_links(links),
            (std::vector<std::string>{"https://a.example", "http://c.example", "https://more.example/0",
                                      "https://more.example/1", "https://more.example/2"}));
}

ImportJob job(const std::string& id, const std::string& status, const std::string& started,
              const std::string& workspace = "default") {
  ImportJob j;
  j.id = id;
  j.source = "/srv/x";
  j.source_kind = "local_folder";
  j.status = status;
  j.started_at = started;
  j.workspace_id = workspace;
  return j;
}

TEST(EntityImportJobs, EvictionTakesTheOldestFinishedJobsOnly) {
  ImportJobs jobs;
  for (int i = 0; i < 38; ++i)
    jobs.insert(job("run-" + std::to_string(i), "running", "2026-01-01T00:00:00+00:00"));
  jobs.insert(job("ready-new", "ready", "2026-01-03T00:00:00+00:00"));
  jobs.insert(job("ready-old", "failed", "2026-01-02T00:00:00+00:00"));
  ASSERT_EQ(jobs.size(), 40u);
  jobs.insert(job("fresh", "running", "2026-01-04T00:00:00+00:00"));
  EXPECT_EQ(jobs.size(), 40u);
  EXPECT_FALSE(jobs.get("ready-old", "default"));
  EXPECT_TRUE(jobs.get("ready-new", "default"));

  // Only running jobs: nothing goes, the table grows.
  ImportJobs busy;
  for (int i = 0; i < 41; ++i)
    busy.insert(job("run-" + std::to_string(i), "running", "2026-01-01T00:00:00+00:00"));
  busy.insert(job("one-more", "running", "2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(busy.size(), 42u);

  // The same start time: the id that sorts first goes first.
  ImportJobs tie;
  for (int i = 0; i < 38; ++i)
    tie.insert(job("run-" + std::to_string(i), "running", "2026-01-01T00:00:00+00:00"));
  tie.insert(job("b", "ready", "2026-01-02T00:00:00+00:00"));
  tie.insert(job("a", "ready", "2026-01-02T00:00:00+00:00"));
  tie.insert(job("new", "running", "2026-01-05T00:00:00+00:00"));
  EXPECT_FALSE(tie.get("a", "default"));
  EXPECT_TRUE(tie.get("b", "default"));
}

TEST(EntityImportJobs, EachWorkspaceKeepsItsOwnJobs) {
  ImportJobs jobs;
  jobs.insert(job("mine", "committed", "2026-01-01T00:00:00+00:00"));
  for (int i = 0; i < 41; ++i) {
    jobs.insert(job("theirs-" + std::to_string(i), "failed", "2026-01-02T00:00:00+00:00", "acme"));
  }
  EXPECT_EQ(jobs.size(), 41u) << "acme keeps its 40, the operator its one";
  const auto mine = jobs.get("mine", "default");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, "committed");
  EXPECT_FALSE(jobs.get("theirs-0", "acme")) << "acme's oldest went";
  EXPECT_TRUE(jobs.get("theirs-40", "acme"));
}

TEST(EntityImportJobs, OwnershipFinishingAndOneCommitPerJob) {
  ImportJobs jobs;
  jobs.insert(job("j1", "running", "2026-01-01T00:00:00+00:00", "acme"));
  EXPECT_FALSE(jobs.get("j1", "default")) << "another workspace's job looks unknown";
  EXPECT_FALSE(jobs.get("J1", "acme"));

  EntityImportDraft draft;
  draft.name = "Acme";
  jobs.finish("acme", "j1", draft, std::nullopt, "2026-01-01T00:01:00+00:00");
  auto ready = jobs.get("j1", "acme");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, "ready");
  EXPECT_EQ(ready->completed_at, "2026-01-01T00:01:00+00:00");
  EXPECT_EQ(json::to_json(*ready).find("workspace"), std::string::npos) << "the owner is never shown";

  std::string committed;
  EXPECT_EQ(jobs.claim_commit("j1", "default", committed), ImportJobs::Claim::Free);
  EXPECT_EQ(jobs.claim_commit("j1", "default", committed), ImportJobs::Claim::Busy)
      << "an id no job holds is reserved all the same";
  jobs.settle_commit("default", "j1", std::string("e-0"));
  EXPECT_EQ(jobs.claim_commit("j1", "default", committed), ImportJobs::Claim::Free)
      << "nothing kept to mark: the database remembers such a commit";
  jobs.settle_commit("default", "j1", std::nullopt);
  jobs.finish("default", "j1", draft, std::nullopt, "2026-01-01T00:01:00+00:00");
  const auto unfinished = jobs.get("j1", "acme");
  ASSERT_TRUE(unfinished);
  EXPECT_EQ(unfinished->completed_at, "2026-01-01T00:01:00+00:00") << "another workspace finishes nothing";
  ASSERT_EQ(jobs.claim_commit("j1", "acme", committed), ImportJobs::Claim::Claimed);
  EXPECT_EQ(jobs.claim_commit("j1", "acme", committed), ImportJobs::Claim::Busy);
  jobs.settle_commit("acme", "j1", std::nullopt);  // that commit failed: the job is free again
  ASSERT_EQ(jobs.claim_commit("j1", "acme", committed), ImportJobs::Claim::Claimed);
  jobs.settle_commit("acme", "j1", std::string("e-1"));
  EXPECT_EQ(jobs.claim_commit("j1", "acme", committed), ImportJobs::Claim::Committed);
  EXPECT_EQ(committed, "e-1");

  // An analysis that ends after the commit records its result but the job stays committed.
  jobs.finish("acme", "j1", std::nullopt, std::string("late failure"), "2026-01-01T00:09:00+00:00");
  auto late = jobs.get("j1", "acme");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, "committed");
  EXPECT_EQ(late->entity_id, "e-1");
  EXPECT_EQ(late->error, "late failure");

  jobs.finish("acme", "gone", draft, std::nullopt,
              "2026-01-01T00:00:00+00:00");  // no such job: nothing happens
  EXPECT_EQ(jobs.size(), 1u);
}

TEST(EntityImportJobs, RunningAnalysesAreCappedPerWorkspace) {
  ImportJobs jobs(2);
  EXPECT_TRUE(jobs.begin_analysis("acme"));
  EXPECT_TRUE(jobs.begin_analysis("acme"));
  EXPECT_FALSE(jobs.begin_analysis("acme"));
  EXPECT_TRUE(jobs.begin_analysis("default")) << "another workspace has its own count";
  jobs.end_analysis("acme");
  EXPECT_TRUE(jobs.begin_analysis("acme"));
}

TEST(EntityImportSeed, BlankDraftValuesTakeTheEntitysTrimmed) {
  Entity e;
  e.name = "Stored";
  e.description = "  from entity  ";
  e.type = "product";
  e.goals = "   ";
  e.setup.repo_path = "/srv/stored";
  e.setup.workspace_choice = "repo";
  EntityImportDraft d;
  d.name = "  ";
  d.entity_type = "tool";  // the draft's own value stays
  d.goals = "draft goals";
  d.description = " ";
  seed_draft_from_entity(d, e);
  EXPECT_EQ(d.name, "Stored");
  EXPECT_EQ(d.description, "from entity");
  EXPECT_EQ(d.entity_type, "tool");
  EXPECT_EQ(d.goals, "draft goals");
  EXPECT_FALSE(d.profile);
  EXPECT_EQ(d.setup.repo_path, "/srv/stored");
  EXPECT_FALSE(d.setup.workspace_choice) << "never seeded";
}

TEST(EntityImportLocal, FallbackDraftFromTheReadme) {
  qv::test::TempDir dir;
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> description;
  };
  const std::string invalid_utf8 = "Valid line here\n\xff\xfe broken\n";
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"README", "Plain readme line\n"}}, "Plain readme line"},
      {{{"README.md", "# Title\n\n## Sub\n\n"}}, std::nullopt},
      {{{"README.md", "# Title\r\n\r\nFirst line.\r\n  Second line.  \r\n"}}, "First line. Second line."},
      {{{"README.md", "a\nb\nc\nd\ne\n"}}, "a b c d"},
      {{{"README.md", invalid_utf8}, {"README", "The next name\n"}}, "The next name"},
      {{{"README.md", std::string(500, 'x') + "\n" + std::string(500, 'y') + "\n"}}, std::string(420, 'x')},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir.path() / ("proj-" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& [name, bytes] : c.files) write_file(folder / name, bytes);
    auto opened = open_folder(folder);
    ASSERT_TRUE(opened);
    const EntityImportDraft d = fallback_local_draft(folder, opened->fd.get(), std::nullopt);
    EXPECT_EQ(d.description, c.description) << folder;
    EXPECT_EQ(d.name, folder.filename().string());
    EXPECT_TRUE(d.summary && d.summary->starts_with("Automatic analysis did not return a usable result"));
    EXPECT_TRUE(d.suggested_tasks.empty());
  }
  EXPECT_EQ(fallback_local_draft(dir.path(), nullptr, std::string("Hint")).name, "Hint");
  EXPECT_EQ(folder_name("/srv/acme/"), "acme");
  EXPECT_EQ(folder_name("/"), "Imported project");
}

// The README is one of the folder's own files: a link by that name is not followed (it may lead to
// any file of this machine), a pipe is not waited on, and the next name is tried.
TEST(EntityImportLocal, TheReadmeIsAFileOfTheFolderItself) {
  qv::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path folder = root / "proj";
  fs::create_directories(folder);
  write_file(root / "secret.md", "The keys are under the mat.\n");
  fs::create_symlink(root / "secret.md", folder / "README.md");
  ASSERT_EQ(::mkfifo((folder / "README").c_str(), 0600), 0);
  write_file(folder / "readme.md", "The project's own words.\n");
  auto opened = open_folder(folder);
  ASSERT_TRUE(opened);
  EXPECT_EQ(fallback_local_draft(folder, opened->fd.get(), std::nullopt).description,
            "The project's own words.");
  EXPECT_EQ(fallback_local_draft(folder, nullptr, std::nullopt).description, std::nullopt)
      << "no folder opened";
}

// The folder that was opened is read while its name flips, by one atomic exchange in a tight loop,
// between it and a link to a hidden folder: every draft has the folder's README, never the other.
TEST(EntityImportLocal, TheReadmeComesFromTheOpenedFolderWhileItsNameIsSwapped) {
  qv::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path folder = root / "proj";
  const fs::path hidden = root / ".hidden";
  fs::create_directories(folder);
  fs::create_directories(hidden);
  write_file(folder / "README.md", "The project's own words.\n");
  write_file(hidden / "README.md", "The keys are under the mat.\n");
  fs::create_directory_symlink(hidden, root / "proj.link");

  // At a moment chosen: opened, then swapped.
  auto opened = open_folder_exactly(folder);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(test::exchange_names(folder, root / "proj.link"));
  EXPECT_EQ(fallback_local_draft(folder, opened->get(), std::nullopt).description,
            "The project's own words.");
  ASSERT_TRUE(test::exchange_names(folder, root / "proj.link"));

  test::FolderSwapper swapper(folder, root / "proj.link");
  int read = 0;
  // Opened as the gate opens (refused when the name led elsewhere), until enough were read.
  for (int i = 0; i < 20000 && (i < 300 || read < 10); ++i) {
    auto now = open_folder_exactly(folder);
    if (!now) continue;
    ++read;
    const auto draft = fallback_local_draft(folder, now->get(), std::nullopt);
    ASSERT_EQ(draft.description, "The project's own words.") << "try " << i;
  }
  EXPECT_GT(swapper.stop(), 0u);
  EXPECT_GT(read, 0);
}

TEST(EntityImportLocal, AnswerBecomesTheDraft) {
  qv::test::TempDir dir;
  const std::string folder = (dir.path() / "shop").string();
  fs::create_directories(folder);
  write_file(fs::path(folder) / "README.md", "A small shop.\n");

  std::string tasks;
  for (int i = 0; i < 12; ++i)
    tasks += (i ? "," : "") + std::string(R"({"title":"t)") + std::to_string(i) + "\"}";
  const std::string answer =
      "I looked around.\n```json\n{\"name\": \"  \", \"setup\": {\"repoPath\": \"/etc\"}, "
      "\"suggestedTasks\": [" +
      tasks + "]}\n```\nDone.";
  auto opened = open_folder(folder);
  ASSERT_TRUE(opened);
  EntityImportDraft d = local_draft_from_answer(answer, folder, opened->fd.get(), std::nullopt);
  EXPECT_EQ(d.name, "shop");
  EXPECT_EQ(d.setup.repo_path, folder) << "the folder it ran in, not the agent's word";
  ASSERT_EQ(d.suggested_tasks.size(), 8u);
  EXPECT_EQ(d.suggested_tasks[7].title, "t7");
  EXPECT_FALSE(d.summary);

  d = local_draft_from_answer("No JSON from me, sorry.", folder, opened->fd.get(), std::string("Hinted"));
  EXPECT_EQ(d.name, "Hinted");
  EXPECT_EQ(d.description, "A small shop.");
  EXPECT_EQ(d.setup.repo_path, folder);
  EXPECT_TRUE(d.summary && d.summary->find("README excerpt") != std::string::npos);
}

TEST(EntityImportLocal, PromptAndFailureTexts) {
  const std::string prompt = local_analysis_prompt(std::string("Acme"), {"https://acme.example"});
  EXPECT_TRUE(prompt.starts_with("The operator calls this project \"Acme\".\n\nYou are onboarding"));
  EXPECT_NE(prompt.find("do not create, modify, or delete any files.\n\nThe operator also provided"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with(import_reply_instruction()));
  EXPECT_NE(local_analysis_prompt(std::nullopt, {}).find("delete any files.\n\nReply with ONLY"),
            std::string::npos);

  using std::chrono::seconds;
  EXPECT_EQ(local_analysis_failure(true, seconds(900), "cancelled", std::string("Stopped by the operator.")),
            "Analysis timed out after 900 seconds. Try again, or create the entity manually and attach the "
            "repo path.");
  EXPECT_EQ(local_analysis_failure(false, seconds(900), "failed", std::string("boom")), "boom");
  EXPECT_EQ(local_analysis_failure(false, seconds(900), "rate_limited", std::nullopt),
            "The analysis agent did not finish (status: rate_limited).");
}

// The value after `option` in `args`; none when the option is not there (or is last).
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// Whatever the host (root or not, a root permission mode that allows writing configured or not), a
// read-only session's command line keeps the program's checks, loads nothing from the folder (no
// settings file, whose hooks run at start-up; no MCP server but those given, and none is), and has
// no tool that writes or runs a command.
TEST(EntityImportLocal, ReadOnlySessionsRunNothingOfTheFolderAndHaveNoWritingTool) {
  const tools::coding_agent::ClaudeRootPermissions open_root{std::string("acceptEdits"),
                                                             {"Read", "Write", "Bash"}};
  for (const auto& root : {tools::coding_agent::ClaudeRootPermissions{}, open_root}) {
    for (bool as_root : {false, true}) {
      SCOPED_TRACE(as_root);
      auto permission = session_permission_args(PermissionMode::ReadOnly, root, as_root);
      ASSERT_TRUE(permission);
      SessionRequest request;
      request.permission_mode = PermissionMode::ReadOnly;
      request.keep_session = false;
      const std::vector<std::string> args = build_session_args(request, *permission);
      const std::string line = ::testing::PrintToString(args);

      for (const char* never : {"--dangerously-skip-permissions", "bypassPermissions", "acceptEdits",
                                "--mcp-config", "--add-dir"})
        EXPECT_EQ(std::find(args.begin(), args.end(), never), args.end()) << never << " in " << line;
      EXPECT_EQ(option_value(args, "--permission-mode"), "dontAsk") << line;
      EXPECT_EQ(option_value(args, "--setting-sources"), "")
          << "no settings file, the folder's above all: " << line;
      for (const char* flag : {"--strict-mcp-config", "--disable-slash-commands", "--restricted"})
        EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag << " missing from " << line;

      // The session's tools, and those it may use unasked, are only ones that read.
      for (const char* option : {"--tools", "--allowedTools"}) {
        const auto tools = option_value(args, option);
        ASSERT_TRUE(tools) << option << " missing from " << line;
        for (const std::string& tool : comma_list(*tools))
          EXPECT_TRUE(tool == "Read" || tool == "Glob" || tool == "Grep") << option << " admits " << tool;
      }
      const auto refused = comma_list(option_value(args, "--disallowedTools").value_or(""));
      for (const char* tool : {"Bash", "Write", "Edit", "NotebookEdit", "WebFetch", "Task"})
        EXPECT_NE(std::find(refused.begin(), refused.end(), tool), refused.end()) << tool << " not refused";
    }
  }
}

// git as a test sets a repository up, with no configuration but the repository's own: its output.
std::string git(const fs::path& folder, std::vector<std::string> args,
                std::optional<std::string> input = {}) {
  ProcessOptions p;
  p.program = "git";
  p.args = std::move(args);
  p.cwd = folder;
  p.stdin_bytes = std::move(input);
  p.env = scrubbed_environment();
  p.env->emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  p.env->emplace_back("GIT_CONFIG_NOSYSTEM=1");
  auto r = run_process_blocking(std::move(p));
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().joined());
  return r && r->success() ? std::string(trim_unicode(r->out)) : std::string();
}

// The gateway's own history run over a repository whose configuration starts a program of its own
// from `git log`: the signature check of a signed commit runs its gpg program. It reads the
// subjects and starts nothing; a folder that is no repository of its own has no history.
TEST(EntityImportLocal, RecentHistoryRunsNothingTheRepositoryConfigures) {
  qv::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path repo = root / "repo";
  const fs::path marker = root / "ran";
  fs::create_directories(repo / "inner");
  const fs::path program = root / "gpg.sh";
  write_file(program, "#!/bin/sh\necho \"$*\" >> '" + marker.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  git(repo, {"init", "-q"});
  write_file(repo / "README.md", "# Ledger\n");
  git(repo, {"add", "README.md"});
  git(repo,
      {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "Start the ledger"});
  const std::string signed_commit =
      "tree " + git(repo, {"rev-parse", "HEAD^{tree}"}) + "\nparent " + git(repo, {"rev-parse", "HEAD"}) +
      "\nauthor T <t@example.com> 1700000000 +0000\ncommitter T <t@example.com> 1700000000 +0000\n"
      "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n\nSign the "
      "books\n";
  const std::string signed_id = git(repo, {"hash-object", "-t", "commit", "-w", "--stdin"}, signed_commit);
  ASSERT_FALSE(signed_id.empty());
  git(repo, {"update-ref", "HEAD", signed_id});
  git(repo, {"config", "log.showSignature", "true"});
  git(repo, {"config", "gpg.program", program.string()});
  // The case is worth something: a plain `git log` there starts the program.
  git(repo, {"log", "--oneline", "-1"});
  ASSERT_TRUE(fs::exists(marker)) << "the repository's configuration does not start its program";
  fs::remove(marker);

  const std::optional<std::string> history = history_at(repo);
  ASSERT_TRUE(history);
  EXPECT_NE(history->find("Sign the books"), std::string::npos) << *history;
  EXPECT_NE(history->find("Start the ledger"), std::string::npos) << *history;
  EXPECT_EQ(std::count(history->begin(), history->end(), '\n'), 1) << *history;
  EXPECT_FALSE(fs::exists(marker)) << qv::test::read_text_file(marker);

  // Inside the repository but not one itself, and no repository at all: nothing.
  EXPECT_EQ(history_at(repo / "inner"), std::nullopt);
  EXPECT_EQ(history_at(root), std::nullopt);
  EXPECT_EQ(history_at(root / "missing"), std::nullopt);

  const std::string prompt = local_analysis_prompt(std::nullopt, {}, history);
  EXPECT_NE(
      prompt.find("Recent history (`git log --oneline -20`):\n```\n" + *history + "\n```\n\nReply with ONLY"),
      std::string::npos)
      << prompt;
}

}  // namespace
}  // namespace qv::gateway
