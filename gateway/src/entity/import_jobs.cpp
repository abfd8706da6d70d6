/*
 * Sorts a source text into a folder or an address, and keeps the table of jobs that analyse such
 * sources. An analysis is bracketed by begin_analysis and end_analysis, with its job stored by
 * insert and its outcome recorded by finish; a commit is bracketed by claim_commit and
 * settle_commit. The public table methods share one map from workspace to its jobs, reserved
 * commits and running count, and hold one mutex throughout. The lock is not held between calls, so
 * the stored status and reservations are what keep overlapping work apart.
 */
#include "gateway/src/entity/import_jobs.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/entity/remote_source_analysis.hpp"
#include "gateway/src/world/entity_workspace_status.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::ImportJob> {
  using T = qv::gateway::ImportJob;
  static constexpr std::string_view name = "ImportJob";
  // workspace_id has no entry here, which is what keeps it out of the JSON; a field added to
  // ImportJob stays out too until it is listed.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("source", &T::source), required("sourceKind", &T::source_kind),
      required("status", &T::status), optional("draft", &T::draft), optional("error", &T::error),
      optional("entityId", &T::entity_id), required("startedAt", &T::started_at),
      optional("completedAt", &T::completed_at));
};

template <>
struct qv::json::RecordFields<qv::gateway::AnalyzeImportRequest> {
  using T = qv::gateway::AnalyzeImportRequest;
  static constexpr std::string_view name = "AnalyzeImportRequest";
  static constexpr auto fields =
      std::make_tuple(required("source", &T::source), optional("name", &T::name),
                      optional("entityId", &T::entity_id), defaulted("links", &T::links));
};

template <>
struct qv::json::RecordFields<qv::gateway::AnalyzeImportResponse> {
  using T = qv::gateway::AnalyzeImportResponse;
  static constexpr std::string_view name = "AnalyzeImportResponse";
  static constexpr auto fields =
      std::make_tuple(required("jobId", &T::job_id), required("sourceKind", &T::source_kind));
};

QV_JSON_RECORD_CODEC(qv::gateway::ImportJob)
QV_JSON_RECORD_CODEC(qv::gateway::AnalyzeImportRequest)
QV_JSON_RECORD_CODEC(qv::gateway::AnalyzeImportResponse)

namespace qv::gateway {

namespace fs = std::filesystem;

namespace {

bool is_web_address(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

bool blank(const std::optional<std::string>& text) {
  return !text || trim_unicode(*text).empty();
}

// A draft value that is blank takes the entity's non-blank one, trimmed.
void seed(std::optional<std::string>& draft, const std::optional<std::string>& entity) {
  // Text the draft already has wins. With a draft of "  " and an entity value of " Fleet " the
  // draft becomes "Fleet"; if the entity's value is blank too, the draft stays as it was.
  if (!blank(draft) || !entity) return;
  const std::string_view text = trim_unicode(*entity);
  if (!text.empty()) draft = std::string(text);
}

}  // namespace

bool holds_git_entry(const fs::path& folder) {
  // exists follows links, so a ".git" link whose target is gone is found only by is_symlink. With
  // the error_code overloads a file system error counts as no entry instead of throwing.
  std::error_code ec;
  return fs::exists(folder / ".git", ec) || fs::is_symlink(folder / ".git", ec);
}

bool names_local_source(std::string_view input) {
  const std::string_view text = trim_unicode(input);
  return !text.empty() && !is_web_address(text);
}

tl::expected<ClassifiedSource, int> classify_source(std::string_view input) {
  const std::string_view text = trim_unicode(input);
  if (text.empty()) return tl::unexpected(400);
  if (is_web_address(text)) return ClassifiedSource{false, std::string(text), remote_source_kind(text)};
  const auto path = existing_local_path(std::string(text));
  std::error_code ec;
  if (!path || !fs::is_directory(*path, ec)) return tl::unexpected(400);
  return ClassifiedSource{true, lossy_utf8(path->string()),
                          holds_git_entry(*path) ? "local_repo" : "local_folder"};
}

std::vector<std::string> normalise_import_links(const std::vector<std::string>& links) {
  std::vector<std::string> kept;
  for (const std::string& link : links) {
    const std::string_view text = trim_unicode(link);
    if (!is_web_address(text)) continue;
    kept.emplace_back(text);
    if (kept.size() == 5) break;
  }
  return kept;
}

void seed_draft_from_entity(EntityImportDraft& draft, const Entity& entity) {
  if (trim_unicode(draft.name).empty()) draft.name = entity.name;
  seed(draft.description, entity.description);
  seed(draft.entity_type, entity.type);
  seed(draft.stage, entity.stage);
  seed(draft.profile, entity.profile);
  seed(draft.goals, entity.goals);
  seed(draft.active_context, entity.active_context);
  seed(draft.operating_rules, entity.operating_rules);
  each_setup_answer(draft.setup, entity.setup, seed);
}

void ImportJobs::drop_if_empty(std::map<std::string, Workspace>::iterator it) {
  if (it != workspaces_.end() && it->second.empty()) workspaces_.erase(it);
}

bool ImportJobs::begin_analysis(const std::string& workspace_id) {
  std::lock_guard lock(mutex_);
  // The check and the increment share one lock, so two requests cannot both take the last place:
  // with a limit of 3 and two running, only one of two newcomers gets true.
  size_t& running = workspaces_[workspace_id].running;
  if (running >= running_per_workspace_) return false;
  ++running;
  return true;
}

void ImportJobs::end_analysis(const std::string& workspace_id) {
  std::lock_guard lock(mutex_);
  auto it = workspaces_.find(workspace_id);
  if (it == workspaces_.end() || it->second.running == 0) return;
  --it->second.running;
  drop_if_empty(it);
}

void ImportJobs::insert(ImportJob job) {
  std::lock_guard lock(mutex_);
  std::map<std::string, ImportJob>& jobs = workspaces_[job.workspace_id].jobs;
  // Running jobs are not evicted, so a workspace can exceed 40. With 42 jobs kept, excess is 42 -
  // 39 = 3; if only two have finished, both go and a new id makes 41.
  if (jobs.size() >= kKeep) {
    std::vector<std::pair<std::string, std::string>> finished;  // (startedAt, id)
    for (const auto& [id, j] : jobs) {
      if (j.status != "running") finished.emplace_back(j.started_at, id);
    }
    // Pairs compare by start time first and by id on a tie. Both are compared as text, so this is
    // oldest first only while the start times share one format.
    std::sort(finished.begin(), finished.end());
    const size_t excess = jobs.size() - (kKeep - 1);
    for (size_t i = 0; i < std::min(excess, finished.size()); ++i) jobs.erase(finished[i].second);
  }
  std::string id = job.id;
  jobs.insert_or_assign(std::move(id), std::move(job));
}

std::optional<ImportJob> ImportJobs::get(const std::string& job_id, const std::string& workspace_id) const {
  std::lock_guard lock(mutex_);
  auto ws = workspaces_.find(workspace_id);
  if (ws == workspaces_.end()) return std::nullopt;
  auto it = ws->second.jobs.find(job_id);
  if (it == ws->second.jobs.end()) return std::nullopt;
  // A copy, because once the lock is gone a later insert may evict the job and finish may change
  // it.
  return it->second;
}

void ImportJobs::finish(const std::string& workspace_id, const std::string& job_id,
                        std::optional<EntityImportDraft> draft, std::optional<std::string> error,
                        const std::string& completed_at) {
  std::lock_guard lock(mutex_);
  auto ws = workspaces_.find(workspace_id);
  if (ws == workspaces_.end()) return;
  auto it = ws->second.jobs.find(job_id);
  // A job committed while its analysis still ran no longer counts as running and may have been
  // evicted by now; the late result is then dropped.
  if (it == ws->second.jobs.end()) return;
  ImportJob& job = it->second;
  // The person already committed this job: its entity exists, and "ready" would invite a second one.
  if (job.status != "committed") job.status = error ? "failed" : "ready";
  job.draft = std::move(draft);
  job.error = std::move(error);
  job.completed_at = completed_at;
}

ImportJobs::Claim ImportJobs::claim_commit(const std::string& job_id, const std::string& workspace_id,
                                           std::string& committed_entity) {
  std::lock_guard lock(mutex_);
  // Indexing may create an entry for a workspace that has none; the reservation then keeps it in
  // the map until settle_commit.
  Workspace& ws = workspaces_[workspace_id];
  auto it = ws.jobs.find(job_id);
  if (it != ws.jobs.end() && it->second.status == "committed") {
    committed_entity = it->second.entity_id.value_or("");
    return Claim::Committed;
  }
  // Reserved even when no job is kept, so that two commits of one evicted or forgotten job at once
  // cannot both pass the durable check before either has recorded its entity.
  if (!ws.committing.insert(job_id).second) return Claim::Busy;
  return it == ws.jobs.end() ? Claim::Free : Claim::Claimed;
}

void ImportJobs::settle_commit(const std::string& workspace_id, const std::string& job_id,
                               const std::optional<std::string>& entity_id) {
  std::lock_guard lock(mutex_);
  auto ws = workspaces_.find(workspace_id);
  if (ws == workspaces_.end()) return;
  // The reservation goes on success and failure alike: a failed commit can be claimed again, while
  // after a successful one a kept job answers with its "committed" status.
  ws->second.committing.erase(job_id);
  auto it = ws->second.jobs.find(job_id);
  if (entity_id && it != ws->second.jobs.end()) {
    it->second.status = "committed";
    it->second.entity_id = *entity_id;
  }
  drop_if_empty(ws);
}

size_t ImportJobs::size() const {
  std::lock_guard lock(mutex_);
  size_t kept = 0;
  for (const auto& [id, ws] : workspaces_) kept += ws.jobs.size();
  return kept;
}

}  // namespace qv::gateway
