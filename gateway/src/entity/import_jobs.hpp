#pragma once
// Import jobs: one background analysis of a source a person names (a folder or repository on this
// machine, a GitHub repository, a web site), from the start request until its draft is committed.
// Jobs live only in this process's memory; a restart forgets them (which jobs were committed is kept
// in the database: gateway/src/store/import_commit_store.hpp).
//
// A job belongs to the workspace that started it: another workspace can neither read nor commit it,
// nor push it out of the table by starting jobs of its own.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/entity/import_draft.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

struct ImportJob {
  std::string id;
  std::string source;       // the trimmed address, or the folder path after "~" expansion
  std::string source_kind;  // "local_folder", "local_repo", "github_repo" or "website"
  std::string status;       // "running", "ready", "failed" or "committed"
  std::optional<EntityImportDraft> draft;
  std::optional<std::string> error;
  std::optional<std::string> entity_id;  // the entity named at start; after a commit, the committed one
  std::string started_at;
  std::optional<std::string> completed_at;
  std::string workspace_id;  // never written to JSON
};

// The body of the start request.
struct AnalyzeImportRequest {
  std::string source;
  std::optional<std::string> name;
  std::optional<std::string> entity_id;
  std::vector<std::string> links;
};

struct AnalyzeImportResponse {
  std::string job_id;
  std::string source_kind;
};

// A source after classification: a folder on this machine or an address.
struct ClassifiedSource {
  bool local = false;
  std::string source;  // the folder path (expanded) or the trimmed address
  std::string kind;
};

// Whether the folder holds an entry ".git" (a folder, or a worktree's file): a repository.
bool holds_git_entry(const std::filesystem::path& folder);

// Whether `classify_source` reads `input` as a folder on this machine: a text that is not blank and
// not an address. Asked before any path is looked at, so that a caller the host rule refuses learns
// nothing of what is there.
bool names_local_source(std::string_view input);

// The kind of a source, or 400: a blank text; a local path (a leading "~" expanded) that names no
// existing folder. An address beginning "http://" or "https://" (exact case) is "github_repo" when
// it names a GitHub repository, else "website"; a folder is "local_repo" when it holds an entry
// ".git", else "local_folder". Nothing is fetched.
tl::expected<ClassifiedSource, int> classify_source(std::string_view input);

// Keeps up to five links: each trimmed, only those then beginning "http://" or "https://".
std::vector<std::string> normalise_import_links(const std::vector<std::string>& links);

// Calls `f(to.x, from.x)` for the nine setup answers a draft and an entity exchange: every answer
// but the workspace choice and when it was asked.
template <class F>
void each_setup_answer(EntitySetup& to, const EntitySetup& from, F&& f) {
  f(to.what_it_is, from.what_it_is);
  f(to.primary_goal, from.primary_goal);
  f(to.success_criteria, from.success_criteria);
  f(to.primary_domain, from.primary_domain);
  f(to.primary_email, from.primary_email);
  f(to.repo_path, from.repo_path);
  f(to.backend_stack, from.backend_stack);
  f(to.frontend_stack, from.frontend_stack);
  f(to.database_stack, from.database_stack);
}

// Fills the draft's blank foundation texts and setup answers (never the workspace choice or when it
// was asked, the summary or the suggestions) from the entity's non-blank ones, trimmed; a blank draft
// name becomes the entity's name.
void seed_draft_from_entity(EntityImportDraft& draft, const Entity& entity);

// The process's job table, kept per workspace. At most 40 jobs of one workspace are kept after an
// insertion unless more of them are running: its finished ones go, oldest first; another workspace's
// jobs are never touched. Running analyses are also counted per workspace so that one workspace
// cannot start programs without bound.
class ImportJobs {
 public:
  static constexpr size_t kKeep = 40;
  static constexpr size_t kDefaultRunningPerWorkspace = 3;

  explicit ImportJobs(size_t running_per_workspace = kDefaultRunningPerWorkspace)
      : running_per_workspace_(running_per_workspace) {}

  // Counts one more running analysis of the workspace, unless it already runs the most allowed
  // (false). Every true is matched by one `end_analysis`.
  bool begin_analysis(const std::string& workspace_id);
  void end_analysis(const std::string& workspace_id);

  // Stores the job under its id in its workspace, first evicting that workspace's finished jobs
  // (oldest `startedAt`, then id, by bytes) while it keeps 40 or more, down to 39.
  void insert(ImportJob job);

  // A copy of the job when the workspace owns it.
  std::optional<ImportJob> get(const std::string& job_id, const std::string& workspace_id) const;

  // Ends the analysis of the workspace's job: "ready" with the draft, or "failed" with the error, and
  // the completion time. A job already committed keeps its status and entity; it only records the
  // draft. A job no longer kept is left alone.
  void finish(const std::string& workspace_id, const std::string& job_id,
              std::optional<EntityImportDraft> draft, std::optional<std::string> error,
              const std::string& completed_at);

  // Before a commit of `job_id` by the workspace. Refused: `Committed` (with the committed entity's
  // id) or `Busy` (another commit of the id holds it). Otherwise the id is reserved for this commit:
  // `Claimed` when the workspace keeps the job, `Free` when it keeps none (evicted, never started, or
  // gone with a restart: the commit goes on without it). Every reservation ends with `settle_commit`.
  enum class Claim { Free, Claimed, Committed, Busy };
  Claim claim_commit(const std::string& job_id, const std::string& workspace_id,
                     std::string& committed_entity);
  // After a reserved commit: the job becomes "committed" with the entity (when it is kept), or, with
  // no entity (the commit failed), is released as it was.
  void settle_commit(const std::string& workspace_id, const std::string& job_id,
                     const std::optional<std::string>& entity_id);

  // The jobs kept, of every workspace.
  size_t size() const;

 private:
  struct Workspace {
    std::map<std::string, ImportJob> jobs;
    std::set<std::string> committing;
    size_t running = 0;
    bool empty() const { return jobs.empty() && committing.empty() && running == 0; }
  };
  // Forgets a workspace that holds nothing any more. The caller holds `mutex_`.
  void drop_if_empty(std::map<std::string, Workspace>::iterator it);

  mutable std::mutex mutex_;
  std::map<std::string, Workspace> workspaces_;
  size_t running_per_workspace_;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::ImportJob);
QV_JSON_CODEC(qv::gateway::AnalyzeImportRequest);
QV_JSON_CODEC(qv::gateway::AnalyzeImportResponse);
