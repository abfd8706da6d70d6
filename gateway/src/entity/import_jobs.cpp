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
  static constexpr auto fields = std::make_tuple(required("source", &T::source), optional("name", &T::name),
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

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

bool blank(const std::optional<std::string>& text) { return !text || trim_unicode(*text).empty(); }

// A draft value that is blank takes the entity's non-blank one, trimmed.
void seed(std::optional<std::string>& draft, const std::optional<std::string>& entity) {
  if (!blank(draft) || blank(entity)) return;
  draft = std::string(trim_unicode(*entity));
}

}  // namespace

bool holds_git_entry(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec) || fs::is_symlink(folder / ".git", ec);
}

tl::expected<ClassifiedSource, int> classify_source(std::string_view input) {
  const std::string_view text = trim_unicode(input);
  if (text.empty()) return tl::unexpected(400);
  if (is_web_address(text)) return ClassifiedSource{false, std::string(text), remote_source_kind(text)};
  const auto path = existing_local_path(std::string(text));
  std::error_code ec;
  if (!path || !fs::is_directory(*path, ec)) return tl::unexpected(400);
  return ClassifiedSource{true, lossy_utf8(path->string()), holds_git_entry(*path) ? "local_repo" : "local_folder"};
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

bool ImportJobs::begin_analysis(const std::string& workspace_id) {
  std::lock_guard lock(mutex_);
  size_t& running = running_[workspace_id];
  if (running >= running_per_workspace_) return false;
  ++running;
  return true;
}

void ImportJobs::end_analysis(const std::string& workspace_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(workspace_id);
  if (it == running_.end()) return;
  if (it->second <= 1) {
    running_.erase(it);
  } else {
    --it->second;
  }
}

void ImportJobs::insert(ImportJob job) {
  std::lock_guard lock(mutex_);
  if (jobs_.size() >= kKeep) {
    std::vector<std::pair<std::string, std::string>> finished;  // (startedAt, id)
    for (const auto& [id, j] : jobs_) {
      if (j.status != "running") finished.emplace_back(j.started_at, id);
    }
    std::sort(finished.begin(), finished.end());
    const size_t excess = jobs_.size() - (kKeep - 1);
    for (size_t i = 0; i < std::min(excess, finished.size()); ++i) jobs_.erase(finished[i].second);
  }
  std::string id = job.id;
  jobs_.insert_or_assign(std::move(id), std::move(job));
}

std::optional<ImportJob> ImportJobs::get(const std::string& job_id, const std::string& workspace_id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second.workspace_id != workspace_id) return std::nullopt;
  return it->second;
}

void ImportJobs::finish(const std::string& job_id, std::optional<EntityImportDraft> draft,
                        std::optional<std::string> error, const std::string& completed_at) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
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
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second.workspace_id != workspace_id) return Claim::Free;
  if (it->second.status == "committed") {
    committed_entity = it->second.entity_id.value_or("");
    return Claim::Committed;
  }
  if (committing_.contains(job_id)) return Claim::Busy;
  committing_.insert(job_id);
  return Claim::Claimed;
}

void ImportJobs::settle_commit(const std::string& job_id, const std::optional<std::string>& entity_id) {
  std::lock_guard lock(mutex_);
  committing_.erase(job_id);
  if (!entity_id) return;
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  it->second.status = "committed";
  it->second.entity_id = *entity_id;
}

size_t ImportJobs::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace qv::gateway
