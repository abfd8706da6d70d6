#include "gateway/src/api/entities/entity_import_analysis.hpp"

#include <filesystem>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/engine/read_only_session.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/entity/remote_source_analysis.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"

namespace qv::gateway::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct AnalysisTask {
  ServerState state;
  std::shared_ptr<ImportJobs> jobs;
  std::string job_id;
  std::string workspace_id;
  ClassifiedSource source;
  // A local source's folder as the host gate approved it, opened: the git run and the agent both
  // start from it.
  std::shared_ptr<const FileDescriptor> folder;
  std::optional<std::string> name_hint;
  std::vector<std::string> links;
  std::optional<Entity> entity;
  AnalysisSettings settings;
};

asio::awaitable<void> run_analysis(AnalysisTask task) {
  // However the analysis ends, the workspace's count of running analyses goes down with it.
  struct Ended {
    ImportJobs& jobs;
    std::string workspace_id;
    ~Ended() { jobs.end_analysis(workspace_id); }
  } ended{*task.jobs, task.workspace_id};

  tl::expected<EntityImportDraft, std::string> result = tl::unexpected(std::string());
  if (task.source.local) {
    ReadOnlySession session;
    session.run_id = "entity-import-" + task.job_id;
    session.cwd = task.source.source;
    session.cwd_dir = task.folder;
    session.workspace_id = task.workspace_id;
    // The agent has no shell: the folder's history comes from the gateway's own git run. The folder
    // is named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
    std::shared_ptr<const FileDescriptor> folder = task.folder;
    std::optional<std::string> history = co_await recent_history(std::move(folder));
    session.prompt = local_analysis_prompt(task.name_hint, task.links, history);
    session.max_turns = kLocalAnalysisTurns;
    session.idle_timeout_secs = kLocalAnalysisIdleSecs;
    session.limit = task.settings.local_limit;
    const ReadOnlySessionResult ran =
        co_await run_read_only_session(*task.state.control_state, std::move(session));
    if (!ran.timed_out && ran.outcome.status == "completed") {
      result =
          local_draft_from_answer(ran.outcome.output, task.source.source, task.folder.get(), task.name_hint);
    } else {
      result = tl::unexpected(local_analysis_failure(ran.timed_out, task.settings.local_limit,
                                                     ran.outcome.status, ran.outcome.error));
    }
  } else {
    RemoteAnalysisRequest remote;
    remote.address = task.source.source;
    remote.name_hint = task.name_hint;
    remote.links = task.links;
    remote.workspace_id = task.workspace_id;
    if (task.settings.remote) {
      const RemoteAnalysisServices& services = *task.settings.remote;
      result = co_await analyze_remote(services, std::move(remote));
    } else {
      result = tl::unexpected(std::string("No LLM is configured for analysis. Add a provider in Settings."));
    }
  }
  const std::string completed_at = format_rfc3339(system_clock()->now());
  if (result) {
    if (task.entity) seed_draft_from_entity(*result, *task.entity);
    task.jobs->finish(task.workspace_id, task.job_id, std::move(*result), std::nullopt, completed_at);
  } else {
    task.jobs->finish(task.workspace_id, task.job_id, std::nullopt, std::move(result.error()), completed_at);
  }
}

// The canonical form of `folder` when it lies inside one of the entity's own folders (its working
// folder, workspace root, repository path, else its mirror folder), all taken canonically so a link
// cannot lead out; none otherwise.
std::optional<std::string> inside_entity_folders(const Entity& entity, const std::string& folder,
                                                 const config::HostSettings& host) {
  const auto resolved = resolve_entity_agent_run_cwd(entity, folder, host);
  const RunFolder* inside = std::get_if<RunFolder>(&resolved);
  if (!inside) return std::nullopt;
  return lossy_utf8(inside->cwd.string());
}

}  // namespace

asio::awaitable<tl::expected<AnalyzeImportResponse, Response>> start_analysis(
    ServerState state, std::shared_ptr<ImportJobs> jobs, WorkspaceCtx caller, AnalyzeImportRequest request,
    LocalSourceAccess access, AnalysisSettings settings) {
  if (trim_unicode(request.source).empty()) {
    co_return tl::unexpected(
        error_response(400, "source is required: a folder path or an http:// or https:// address"));
  }
  const std::string job_id = new_uuid();

  std::optional<Entity> entity;
  if (const auto target = trimmed_or_none(request.entity_id)) {
    const std::optional<std::string> actor = caller.actor;
    entity =
        state.control_state->entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
          for (const Entity& e : entities) {
            if (e.id == *target && is_entity_visible(e, caller.workspace_id, actor)) return e;
          }
          return std::nullopt;
        });
    if (!entity) co_return tl::unexpected(error_response(404, "No entity with this id in your workspace"));
  }

  // A coding agent reads the folder as the gateway's user. Who may have that done is settled before
  // the path is looked at, so a caller who may not learns nothing of what is there; outside the
  // operator's workspace the folder must lie in the named entity's own folders, and one that does not
  // (or is missing) is refused alike.
  std::string folder(trim_unicode(request.source));
  if (names_local_source(folder)) {
    if (!access.host_allowed) {
      co_return tl::unexpected(
          error_response(403, "This workspace may not have folders on this machine read"));
    }
    if (!access.any_folder) {
      const config::HostSettings host = state.app_config ? state.app_config->host : config::HostSettings{};
      std::optional<std::string> inside =
          entity ? inside_entity_folders(*entity, folder, host) : std::nullopt;
      // Said alike for a folder that is missing: the caller learns nothing of what is there.
      if (!inside) {
        co_return tl::unexpected(
            error_response(403, "The folder must lie inside the named entity's own folders on this machine"));
      }
      // The agent starts in the folder that was checked, not wherever a link points to later.
      folder = std::move(*inside);
    }
  }
  auto source = classify_source(folder);
  if (!source) {
    co_return tl::unexpected(
        error_response(source.error(), "source names no existing folder on this machine"));
  }

  // What the agent reads passes the host gate like every run folder (the data folder and the
  // home's hidden folders are no one's to read), and is opened now, as approved.
  std::shared_ptr<const FileDescriptor> opened;
  if (source->local) {
    const policy::HostGate gate(state.app_config ? state.app_config->host : config::HostSettings{});
    auto allowed = co_await gate.open_run_folder_on(state.io_pool(), caller.workspace_id, source->source);
    if (!allowed) co_return tl::unexpected(host_refusal_error(allowed.error()));
    opened = std::move(allowed->fd);
  }

  std::optional<std::string> name_hint = trimmed_or_none(request.name);
  if (!name_hint && entity) name_hint = entity->name;

  if (!jobs->begin_analysis(caller.workspace_id)) {
    co_return tl::unexpected(error_response(
        429, "This workspace already runs as many import analyses as it may; wait for one to finish"));
  }

  ImportJob job;
  job.id = job_id;
  job.source = source->source;
  job.source_kind = source->kind;
  job.status = "running";
  job.started_at = format_rfc3339(system_clock()->now());
  if (entity) job.entity_id = entity->id;
  job.workspace_id = caller.workspace_id;
  jobs->insert(std::move(job));

  AnalysisTask task{state,
                    jobs,
                    job_id,
                    caller.workspace_id,
                    *source,
                    std::move(opened),
                    std::move(name_hint),
                    normalise_import_links(request.links),
                    std::move(entity),
                    settings};
  asio::co_spawn(outside_work_scope(co_await asio::this_coro::executor), run_analysis(std::move(task)),
                 asio::detached);
  co_return AnalyzeImportResponse{job_id, source->kind};
}

}  // namespace qv::gateway::api
