// The import machinery without the HTTP frame: classifying a source, the job table's rules (eviction,
// ownership, a committed job staying committed, one commit per job, the per-workspace cap), seeding
// a draft from an entity, and how a local analysis's answer becomes a draft.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/engine/agent_sessions.hpp"
#include "gateway/src/entity/import_jobs.hpp"
#include "gateway/src/entity/local_source_analysis.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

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
  for (int i = 0; i < 38; ++i) jobs.insert(job("run-" + std::to_string(i), "running", "2026-01-01T00:00:00+00:00"));
  jobs.insert(job("ready-new", "ready", "2026-01-03T00:00:00+00:00"));
  jobs.insert(job("ready-old", "failed", "2026-01-02T00:00:00+00:00"));
  ASSERT_EQ(jobs.size(), 40u);
  jobs.insert(job("fresh", "running", "2026-01-04T00:00:00+00:00"));
  EXPECT_EQ(jobs.size(), 40u);
  EXPECT_FALSE(jobs.get("ready-old", "default"));
  EXPECT_TRUE(jobs.get("ready-new", "default"));

  // Only running jobs: nothing goes, the table grows.
  ImportJobs busy;
  for (int i = 0; i < 41; ++i) busy.insert(job("run-" + std::to_string(i), "running", "2026-01-01T00:00:00+00:00"));
  busy.insert(job("one-more", "running", "2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(busy.size(), 42u);

  // The same start time: the id that sorts first goes first.
  ImportJobs tie;
  for (int i = 0; i < 38; ++i) tie.insert(job("run-" + std::to_string(i), "running", "2026-01-01T00:00:00+00:00"));
  tie.insert(job("b", "ready", "2026-01-02T00:00:00+00:00"));
  tie.insert(job("a", "ready", "2026-01-02T00:00:00+00:00"));
  tie.insert(job("new", "running", "2026-01-05T00:00:00+00:00"));
  EXPECT_FALSE(tie.get("a", "default"));
  EXPECT_TRUE(tie.get("b", "default"));
}

TEST(EntityImportJobs, OwnershipFinishingAndOneCommitPerJob) {
  ImportJobs jobs;
  jobs.insert(job("j1", "running", "2026-01-01T00:00:00+00:00", "acme"));
  EXPECT_FALSE(jobs.get("j1", "default")) << "another workspace's job looks unknown";
  EXPECT_FALSE(jobs.get("J1", "acme"));

  EntityImportDraft draft;
  draft.name = "Acme";
  jobs.finish("j1", draft, std::nullopt, "2026-01-01T00:01:00+00:00");
  auto ready = jobs.get("j1", "acme");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, "ready");
  EXPECT_EQ(ready->completed_at, "2026-01-01T00:01:00+00:00");
  EXPECT_EQ(json::to_json(*ready).find("workspace"), std::string::npos) << "the owner is never shown";

  std::string committed;
  EXPECT_EQ(jobs.claim_commit("j1", "default", committed), ImportJobs::Claim::Free);
  ASSERT_EQ(jobs.claim_commit("j1", "acme", committed), ImportJobs::Claim::Claimed);
  EXPECT_EQ(jobs.claim_commit("j1", "acme", committed), ImportJobs::Claim::Busy);
  jobs.settle_commit("j1", std::nullopt);  // that commit failed: the job is free again
  ASSERT_EQ(jobs.claim_commit("j1", "acme", committed), ImportJobs::Claim::Claimed);
  jobs.settle_commit("j1", std::string("e-1"));
  EXPECT_EQ(jobs.claim_commit("j1", "acme", committed), ImportJobs::Claim::Committed);
  EXPECT_EQ(committed, "e-1");

  // An analysis that ends after the commit records its result but the job stays committed.
  jobs.finish("j1", std::nullopt, std::string("late failure"), "2026-01-01T00:09:00+00:00");
  auto late = jobs.get("j1", "acme");
  EXPECT_EQ(late->status, "committed");
  EXPECT_EQ(late->entity_id, "e-1");
  EXPECT_EQ(late->error, "late failure");

  jobs.finish("gone", draft, std::nullopt, "2026-01-01T00:00:00+00:00");  // no such job: nothing happens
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
      {{{"README.md", std::string(500, 'x') + "\n" + std::string(500, 'y') + "\n"}},
       std::string(420, 'x')},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir.path() / ("proj-" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& [name, bytes] : c.files) write_file(folder / name, bytes);
    const EntityImportDraft d = fallback_local_draft(folder, std::nullopt);
    EXPECT_EQ(d.description, c.description) << folder;
    EXPECT_EQ(d.name, folder.filename().string());
    EXPECT_TRUE(d.summary && d.summary->starts_with("Automatic analysis did not return a usable result"));
    EXPECT_TRUE(d.suggested_tasks.empty());
  }
  EXPECT_EQ(fallback_local_draft(dir.path(), std::string("Hint")).name, "Hint");
  EXPECT_EQ(folder_name("/srv/acme/"), "acme");
  EXPECT_EQ(folder_name("/"), "Imported project");
}

TEST(EntityImportLocal, AnswerBecomesTheDraft) {
  qv::test::TempDir dir;
  const std::string folder = (dir.path() / "shop").string();
  fs::create_directories(folder);
  write_file(fs::path(folder) / "README.md", "A small shop.\n");

  std::string tasks;
  for (int i = 0; i < 12; ++i) tasks += (i ? "," : "") + std::string(R"({"title":"t)") + std::to_string(i) + "\"}";
  const std::string answer = "I looked around.\n```json\n{\"name\": \"  \", \"setup\": {\"repoPath\": \"/etc\"}, "
                             "\"suggestedTasks\": [" + tasks + "]}\n```\nDone.";
  EntityImportDraft d = local_draft_from_answer(answer, folder, std::nullopt);
  EXPECT_EQ(d.name, "shop");
  EXPECT_EQ(d.setup.repo_path, folder) << "the folder it ran in, not the agent's word";
  ASSERT_EQ(d.suggested_tasks.size(), 8u);
  EXPECT_EQ(d.suggested_tasks[7].title, "t7");
  EXPECT_FALSE(d.summary);

  d = local_draft_from_answer("No JSON from me, sorry.", folder, std::string("Hinted"));
  EXPECT_EQ(d.name, "Hinted");
  EXPECT_EQ(d.description, "A small shop.");
  EXPECT_EQ(d.setup.repo_path, folder);
  EXPECT_TRUE(d.summary && d.summary->find("README excerpt") != std::string::npos);
}

TEST(EntityImportLocal, PromptAndFailureTexts) {
  const std::string prompt = local_analysis_prompt(std::string("Acme"), {"https://acme.example"});
  EXPECT_TRUE(prompt.starts_with("The operator calls this project \"Acme\".\n\nYou are onboarding"));
  EXPECT_NE(prompt.find("do not create, modify, or delete any files.\n\nThe operator also provided"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(import_reply_instruction()));
  EXPECT_NE(local_analysis_prompt(std::nullopt, {}).find("delete any files.\n\nReply with ONLY"), std::string::npos);

  using std::chrono::seconds;
  EXPECT_EQ(local_analysis_failure(true, seconds(900), "cancelled", std::string("Stopped by the operator.")),
            "Analysis timed out after 900 seconds. Try again, or create the entity manually and attach the repo path.");
  EXPECT_EQ(local_analysis_failure(false, seconds(900), "failed", std::string("boom")), "boom");
  EXPECT_EQ(local_analysis_failure(false, seconds(900), "rate_limited", std::nullopt),
            "The analysis agent did not finish (status: rate_limited).");
}

TEST(EntityImportLocal, ReadOnlySessionsNeverSkipPermissions) {
  const tools::coding_agent::ClaudeRootPermissions root{};
  for (bool as_root : {false, true}) {
    auto args = session_permission_args(PermissionMode::ReadOnly, root, as_root);
    ASSERT_TRUE(args);
    const std::vector<std::string> want = {"--permission-mode", "default", "--allowedTools",
                                           std::string(kReadOnlyAllowedTools), "--disallowedTools",
                                           std::string(kReadOnlyDisallowedTools)};
    EXPECT_EQ(*args, want);
  }
}

}  // namespace
}  // namespace qv::gateway
