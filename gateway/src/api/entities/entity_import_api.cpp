/*
 * Serves the three HTTP steps of an import: start an analysis, poll its job, commit its draft. The
 * handlers are coroutines that check the request and the loaded state, hand the work to
 * start_analysis, ImportJobs or commit_import, and turn refusals into HTTP answers. They share one
 * ImportJobs table, created at registration, so a job started by the first route is found by the
 * other two. Folder paths meet host checks twice, once before they are read and again before a
 * draft's folder is stored.
 */
#include "gateway/src/api/entities/entity_import_api.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "gateway/src/api/entities/entities_api.hpp"
#include "gateway/src/api/entities/entity_import_analysis.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/entity/import_commit.hpp"
#include "gateway/src/entity/import_jobs.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Runs once, at route registration, so a changed variable has no effect on handlers already
// registered.
AnalysisSettings analysis_settings_from_environment() {
  AnalysisSettings settings;
  if (const char* text = std::getenv(kImportAnalysisLimitVariable)) {
    const std::string_view value(text);
    unsigned long long secs = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // The whole text must be digits: "1800" gives 30 minutes, while "900s" stops the parse early
    // and is ignored. So are "0", "86401" and a number too large for the type; each leaves the
    // default limit in place.
    if (ec == std::errc() && end == value.data() + value.size() && secs > 0 && secs <= 86'400)
      settings.local_limit = std::chrono::seconds(secs);
  }
  return settings;
}

awaitable<Response> analyze(const ServerState& state, const std::shared_ptr<ImportJobs>& jobs,
                            const AnalysisSettings& settings, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<AnalyzeImportRequest>(req);
  if (!body) co_return std::move(body.error());
  // start_analysis dereferences control_state unchecked, so this test must come first.
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // Without this test start_analysis would fall back to default host settings instead of the
  // configured ones.
  if (!state.app_config) co_return error_response(503, "The gateway configuration is not loaded yet");
  // A refusal is only remembered here, not returned: a web address needs no folder on this
  // machine, so its analysis may still go ahead.
  std::optional<Response> host_refusal = refuse_host_use(state, ctx.workspace_id);
  LocalSourceAccess access;
  access.host_allowed = !host_refusal;
  access.any_folder = is_operator(ctx);
  auto started = co_await start_analysis(state, jobs, ctx, std::move(*body), access, settings);
  if (!started) {
    // A caller the host rule leaves out is told so, in the rule's own words.
    if (started.error().status == 403 && host_refusal) co_return std::move(*host_refusal);
    co_return std::move(started.error());
  }
  co_return json_ok(*started);
}

awaitable<Response> job(const std::shared_ptr<ImportJobs>& jobs, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "job_id");
  if (!id) co_return std::move(id.error());
  // The lookup takes the workspace with the id, so an unknown job and another workspace's job get
  // the same answer.
  auto found = jobs->get(*id, ctx.workspace_id);
  if (!found) co_return error_response(404, "No import job with this id in your workspace");
  co_return json_ok(*found);
}

awaitable<Response> commit(const ServerState& state, const std::shared_ptr<ImportJobs>& jobs, Request& req,
                           const WorkspaceCtx& ctx) {
  auto body = json_body<CommitImportRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // The draft's folder is stored as an entity's working folder: the host gate's, as for a create or
  // a change of the entity.
  if (body->draft.setup.repo_path) {
    // Stays empty when the draft names no entity or an unknown one; neither is refused at this
    // point.
    std::optional<std::string> stored;
    if (const std::optional<std::string> target = trimmed_or_none(body->entity_id)) {
      stored = state.control_state->entities.read(
          [&](const std::vector<Entity>& entities) -> std::optional<std::string> {
            for (const auto& e : entities) {
              if (e.id == *target) return e.setup.repo_path;
            }
            return std::nullopt;
          });
    }
    auto folder =
        co_await checked_repo_path(state, ctx.workspace_id, body->draft.setup.repo_path, std::move(stored));
    if (!folder) co_return std::move(folder.error());
    // Replaced before the body is moved on, so commit_import receives the path the check returned,
    // not the one the client sent.
    body->draft.setup.repo_path = std::move(*folder);
  }
  auto committed = co_await commit_import(state, *jobs, ctx.workspace_id, ctx.actor, std::move(*body));
  if (!committed) {
    const CommitRefusal& refusal = committed.error();
    // Two cases share 409: with an entity id the import is already done and the client can go to
    // that entity; without one, another request still holds the commit.
    if (refusal.status == 409) {
      Json answer = Json::object();
      if (refusal.entity_id) {
        answer["error"] = "This import was already committed.";
        answer["entityId"] = *refusal.entity_id;
      } else {
        answer["error"] = "This import is being committed by another request.";
      }
      co_return json_response(409, json::to_text(answer));
    }
    switch (refusal.status) {
      case 400:
        co_return error_response(400, "draft.name must not be blank");
      case 404:
        co_return error_response(404, "No entity with this id in your workspace");
      case 503:
        co_return error_response(503, "The record of committed imports cannot be read right now; try again");
      // An internal marker among the refusal statuses, so it needs its own case to keep it from
      // reaching the default, which would send it as the HTTP status.
      case kEntityNotSaved:
        co_return not_made_response("import");
      case 403:
        co_return error_response(403, "owner must be your own workspace");
      default:
        co_return error_response(refusal.status, "The import could not be committed");
    }
  }
  co_return json_ok(*committed);
}

}  // namespace

void register_entity_import_routes(ApiRouter& api, const ServerState& state,
                                   std::shared_ptr<const OnboardingLane> lane) {
  // The process's one job table, kept per workspace: jobs live as long as the gateway and no longer
  // (which were committed is kept in the database).
  auto jobs = std::make_shared<ImportJobs>();
  AnalysisSettings settings = analysis_settings_from_environment();
  settings.remote = remote_analysis_services(state, std::move(lane));
  // The lambda keeps its own copies of state and settings and a share of the job table. analyze
  // takes them by reference and may suspend, so the stored handler must outlive every call it has
  // started; the same holds for the other two handlers.
  WorkspaceHandler analyze_handler = [state, jobs, settings](Request& req, const WorkspaceCtx& ctx) {
    return analyze(state, jobs, settings, req, ctx);
  };
  WorkspaceHandler job_handler = [jobs](Request& req, const WorkspaceCtx& ctx) {
    return job(jobs, req, ctx);
  };
  WorkspaceHandler commit_handler = [state, jobs](Request& req, const WorkspaceCtx& ctx) {
    return commit(state, jobs, req, ctx);
  };
  api.post("/api/entity-import/analyze", Access::SignedIn, std::move(analyze_handler));
  api.get("/api/entity-import/jobs/{job_id}", Access::SignedIn, std::move(job_handler));
  api.post("/api/entity-import/commit", Access::SignedIn, std::move(commit_handler));
}

}  // namespace qv::gateway::api
