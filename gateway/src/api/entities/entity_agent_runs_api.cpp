#include "gateway/src/api/entities/entity_agent_runs_api.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/ids.hpp"
#include "common/json/value.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/capture/capture_creator.hpp"
#include "gateway/src/engine/entity_agent_runs.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/write_through.hpp"
#include "memory/database.hpp"
#include "tools/host_process.hpp"

namespace qv::gateway::api {
namespace {

struct CreateEntityAgentRunRequest {
  std::string kind;
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<uint64_t> timeoutSecs;
  std::optional<std::string> title;
  std::optional<bool> createTask;
  std::optional<std::string> reviewPolicy;
  std::optional<std::string> reviewerProvider;
  std::optional<std::string> permissionMode;
  std::optional<uint32_t> maxTurns;
  std::optional<std::string> resumeSessionId;
};

struct ArtifactItem {
  std::string name;
  uint64_t bytes = 0;
};

struct ArtifactList {
  std::vector<ArtifactItem> items;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateEntityAgentRunRequest> {
  using T = qv::gateway::api::CreateEntityAgentRunRequest;
  static constexpr std::string_view name = "CreateEntityAgentRunRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("kind", &T::kind), required("prompt", &T::prompt), optional("cwd", &T::cwd),
      optional("timeoutSecs", &T::timeoutSecs), optional("title", &T::title),
      optional("createTask", &T::createTask), optional("reviewPolicy", &T::reviewPolicy),
      optional("reviewerProvider", &T::reviewerProvider), optional("permissionMode", &T::permissionMode),
      optional("maxTurns", &T::maxTurns), optional("resumeSessionId", &T::resumeSessionId));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::ArtifactItem> {
  using T = qv::gateway::api::ArtifactItem;
  static constexpr std::string_view name = "ArtifactItem";
  static constexpr auto fields = std::make_tuple(required("name", &T::name), required("bytes", &T::bytes));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::ArtifactList> {
  using T = qv::gateway::api::ArtifactList;
  static constexpr std::string_view name = "ArtifactList";
  static constexpr auto fields = std::make_tuple(required("items", &T::items));
};

namespace qv::gateway::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

// The array form of the launch body must carry at least the values up to `createTask`.
constexpr size_t kArrayFormMinValues = 6;

template <class T, class F>
awaitable<Result<T>> on_file_pool(const ControlState& world, F work) {
  std::function<Result<T>()> job = std::move(work);
  co_return co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
}

awaitable<void> file_run_capture(std::shared_ptr<ControlState> world,
                                 std::shared_ptr<const WorldServices> services, std::string workspace_id,
                                 RunCapture c) {
  capture::CreateCaptureRequest request;
  request.raw_text = std::move(c.raw_text);
  request.entity_id = std::move(c.entity_id);
  request.source = "external_agent";
  request.source_ref = std::move(c.source_ref);
  request.provider = std::move(c.provider);
  request.summary = std::move(c.summary);
  request.metadata = std::move(c.metadata);
  // Its outcome is not the run's: a refused or unsaved capture changes nothing about the run.
  (void)co_await capture::internal_create_capture(*world, services_or_none(services), std::move(workspace_id),
                                                  std::nullopt, std::move(request));
}

constexpr std::string_view kUnsavedRunError =
    "The run could not be written to the database, so its program was not started.";

// A run whose record did not reach the disk is not started: a program running for a run that a
// restart would not know of could never be found, cancelled or settled. The run's record is taken
// back with the refused commit (RowJournal::settle), and the task made for it goes too, or a retry
// would make a second one; should its table refuse that as well, the task ends as failed saying why.
awaitable<void> withdraw_run_task(ControlState& world, const WorldServices& services,
                                  const std::optional<std::string>& task_id) {
  if (!task_id) co_return;
  if (Status gone = co_await withdraw_created_task(world, services, *task_id); gone) co_return;
  const std::string error(kUnsavedRunError);
  if (auto task = settle_entity_run_task(world, *task_id, "failed", "", error)) {
    co_await keep_held_task(world, services, *task);
  }
}

awaitable<Response> refuse_unsaved_run(ControlState& world, const WorldServices& services,
                                       const std::string& run_id, const std::optional<std::string>& task_id,
                                       const Status& saved) {
  control_api_log()->warn("agent run not saved; its program was not started run_id={} error={}", run_id,
                          saved.error().joined());
  co_await withdraw_run_task(world, services, task_id);
  co_return error_response(503, fmt::format("{} The cause: {}. Try again once the database accepts writes.",
                                            kUnsavedRunError, memory::failure_cause(saved.error().joined())));
}

constexpr std::string_view kRunsNoWorld = "The world state is not loaded yet";
constexpr std::string_view kRunsNoEntity = "No entity with this id in your workspace";

// The reason of each refusal that the run-folder resolution answers as a status alone.
Response agent_run_folder_refusal(int status) {
  switch (status) {
    case 424:
      return error_response(424, "The entity has no local folder to run in");
    case 400:
      return error_response(400, "cwd does not name an existing folder");
    case 403:
      return error_response(
          403, "cwd lies outside the entity's folders or is refused by this gateway's host settings");
    default:
      return error_response(status, "The run folder could not be resolved");
  }
}

// The reason of a refusal of an agent run that the caller's workspace does not own (`owned_run`).
Response agent_run_ownership_refusal(int status) {
  if (status == 403) return error_response(403, "This agent run belongs to another workspace");
  return error_response(status, "No agent run with this id");
}

awaitable<Response> create_entity_agent_run(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<CreateEntityAgentRunRequest>(req);
  if (!body) co_return std::move(body.error());
  if (const std::string_view text = trim_ascii(req.body); text.starts_with('[')) {
    const auto values = Json::parse(text, nullptr, false);
    if (values.is_array() && values.size() < kArrayFormMinValues)
      co_return text_response(422, fmt::format("invalid length {}, expected at least {} values",
                                               values.size(), kArrayFormMinValues));
  }
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  // The program runs on this machine as the gateway's user.
  const std::shared_ptr<ControlState> world = state.control_state;
  const WorldServices& services = services_or_none(state.world_services);

  auto entity = co_await visible_entity(*world, *id, ctx);
  if (!entity) co_return error_response(404, kRunsNoEntity);
  const std::string kind = ascii_lower(trim_unicode(body->kind));
  if (!is_entity_run_kind(kind)) {
    co_return error_response(400, "kind must be \"claude\", \"opencode\" or \"cursor-agent\"");
  }
  const auto policy = agent_review::parse_review_policy(body->reviewPolicy);
  std::string reviewer = ascii_lower(trimmed_or_none(body->reviewerProvider).value_or(""));
  if (!is_entity_run_kind(reviewer)) reviewer = kind;
  const bool by_operator = is_operator(ctx);
  const bool bypass_allowed = state.app_config && state.app_config->coding_agent_permission_bypass;
  const std::optional<PermissionMode> asked_mode =
      entity_run_permission_mode(body->permissionMode, by_operator, bypass_allowed);
  if (!asked_mode) co_return error_response(400, kPermissionModeWords);
  const PermissionMode mode = *asked_mode;
  const std::string prompt(trim_unicode(body->prompt));
  if (prompt.empty()) co_return error_response(400, "prompt is required");

  // Finding the folder may create the entity's own one (a few file-system calls, as the mission
  // engine's attach makes them).
  const config::HostSettings host = state.app_config ? state.app_config->host : config::HostSettings{};
  const auto resolved = resolve_entity_agent_run_cwd(*entity, body->cwd, host);
  if (const int* refused = std::get_if<int>(&resolved)) co_return agent_run_folder_refusal(*refused);
  const RunFolder& folder = std::get<RunFolder>(resolved);
  const std::string cwd = lossy_utf8(folder.cwd.string());
  std::vector<std::string> roots;
  for (const auto& r : folder.roots) roots.push_back(lossy_utf8(r.string()));

  const std::string run_id = new_uuid();
  const std::string started_at = now_rfc3339(*system_clock());
  const std::string title = agent_run_title(body->title, prompt);

  std::optional<std::string> task_id;
  if (body->createTask != false) {
    CreateTaskRequest create;
    create.title = title;
    create.dept = "Engineering";
    create.roles = std::vector<std::string>{"External agent"};
    create.entity_id = entity->id;
    create.priority = "medium";
    create.task_kind = "external-agent-run";
    create.content = prompt;
    create.director_id = "engineering";
    create.external_source = kind;
    create.external_id = run_id;
    Json metadata = Json::object();
    metadata["cwd"] = cwd;
    metadata["runId"] = run_id;
    metadata["provider"] = kind;
    create.metadata = std::move(metadata);
    create.requires_human_approval = false;
    auto created =
        co_await internal_create_task(*world, services, ctx.workspace_id, std::nullopt, std::move(create));
    if (!created && created.error() == kTaskNotSaved) co_return not_made_response("run's task");
    if (!created) co_return error_response(created.error(), "The run's task could not be created");
    task_id = created->id;
    auto started =
        world->tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) -> std::optional<Task> {
          auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == *task_id; });
          if (it == tasks.end()) return std::nullopt;
          edits.changed(static_cast<size_t>(it - tasks.begin()));
          it->status = TaskStatus::InProgress;
          it->progress = 5;
          return *it;
        });
    if (started) {
      if (Status saved = co_await persist_current_task_row(*world, services, *started); !saved) {
        Response refused = co_await refuse_unsaved_run(*world, services, run_id, task_id, saved);
        co_return refused;
      }
    }
  }

  ExternalAgentRun run;
  run.id = run_id;
  run.workspaceId = ctx.workspace_id;
  run.entityId = entity->id;
  run.provider = kind;
  run.prompt = prompt;
  run.cwd = cwd;
  run.status = "running";
  run.startedAt = started_at;
  run.taskId = task_id;
  run.reviewPolicy = policy == agent_review::ReviewPolicy::Auto     ? "auto"
                     : policy == agent_review::ReviewPolicy::Manual ? "manual"
                                                                    : "none";
  run.metadata = Json::object();
  run.metadata["timeoutSecs"] = body->timeoutSecs ? Json(*body->timeoutSecs) : Json(nullptr);
  run.metadata["allowedRoots"] = roots;
  {
    RowJournal::Together one_change(world->journal);
    world->external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) { runs.push_back(run); });
    // A key sent with the create commits with the run (see idempotency.hpp).
    if (auto key = CreateKeyRow::of(req)) key->queue_made(*world, run.id);
  }
  // On disk before it is acknowledged, and before its program starts: a restart then finds the run.
  const Status saved = co_await commit_journal_now(*world);
  if (!saved) {
    Response refused = co_await refuse_unsaved_run(*world, services, run_id, task_id, saved);
    co_return refused;
  }

  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  std::function<void()> write_note = [note = mirror::run_note(run, *entity)] {
    mirror::mirror_external_agent_run(note);
  };
  co_await run_mirror_work(*world, std::move(write_note));

  Json capture_meta = Json::object();
  capture_meta["runId"] = run_id;
  capture_meta["kind"] = "prompt";
  capture_meta["taskId"] = task_id ? Json(*task_id) : Json(nullptr);
  RunCapture prompt_capture{
      prompt, entity->id, run_id, kind, fmt::format("{} run prompt", kind), std::move(capture_meta)};
  co_await file_run_capture(world, state.world_services, ctx.workspace_id, std::move(prompt_capture));

  EntityAgentRunJob job;
  job.timeout_secs = body->timeoutSecs;
  job.kind = kind;
  job.run_id = run_id;
  job.prompt = prompt;
  job.cwd = cwd;
  job.allowed_roots = roots;
  job.title = title;
  job.entity = *entity;
  job.workspace_id = ctx.workspace_id;
  job.started_at = started_at;
  job.reviewer = reviewer;
  job.resume_session_id = body->resumeSessionId;
  job.task_id = task_id;
  job.max_turns = body->maxTurns;
  job.permission_mode = mode;
  job.review_policy = policy;
  // The operator asked for this run; another workspace's reviewer keeps the program's checks unless
  // the operator lets agents skip them.
  job.allow_permission_bypass = by_operator || bypass_allowed;
  job.world = world;
  job.services = state.world_services;
  job.file_capture = [world, services = state.world_services](std::string ws, RunCapture c) {
    return file_run_capture(world, services, std::move(ws), std::move(c));
  };
  asio::co_spawn(outside_work_scope(co_await asio::this_coro::executor), run_entity_agent_job(std::move(job)),
                 asio::detached);
  co_return json_ok(agent_run_response(run));
}

// The run `run_id` of entity `entity_id` in the caller's workspace.
auto run_of(const std::string& entity_id, const std::string& run_id, const WorkspaceCtx& ctx) {
  return [entity_id, run_id, ws = ctx.workspace_id](const ExternalAgentRun& r) {
    return r.id == run_id && r.entityId == entity_id && r.workspaceId == ws;
  };
}

awaitable<Response> get_entity_agent_run(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto run_id = path_value(req, "run_id");
  if (!run_id) co_return std::move(run_id.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  const auto matches = run_of(*id, *run_id, ctx);
  auto run = state.control_state->external_agent_runs.committed_find(*run_id);
  if (run && !matches(*run)) run.reset();
  if (!run) co_return error_response(404, "No agent run with this id for this entity in your workspace");
  co_return json_ok(agent_run_response(*run));
}

// The entity's runs in the caller's workspace, newest first, a page at a time. Each is the run's
// answer with a `title`: the first line of its prompt, as its task is named.
awaitable<Response> list_entity_agent_runs(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto query = query_params<PageQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  if (!co_await visible_entity(*state.control_state, *id, ctx)) co_return error_response(404, kRunsNoEntity);
  std::vector<ExternalAgentRun> runs = state.control_state->external_agent_runs.committed_where(
      [&](const ExternalAgentRun& r) { return r.entityId == *id && r.workspaceId == ctx.workspace_id; });
  // Runs are appended as they start; the stable sort keeps that order among equal start times.
  std::reverse(runs.begin(), runs.end());
  std::stable_sort(runs.begin(), runs.end(), [](const ExternalAgentRun& a, const ExternalAgentRun& b) {
    return a.startedAt > b.startedAt;
  });
  const PageWindow w = page_window(runs.size(), *query);
  Json items = Json::array();
  for (uint64_t i = w.begin; i < w.end; ++i) {
    Json item = json::to_json_value(agent_run_response(runs[i]));
    item["title"] = agent_run_title(std::nullopt, runs[i].prompt);
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  out["total"] = runs.size();
  out["limit"] = w.limit;
  out["offset"] = w.offset;
  out["hasMore"] = w.has_more;
  co_return json_response(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

constexpr std::string_view kCancelledTaskResult = "Cancelled with its external agent run.";

awaitable<Response> cancel_entity_agent_run(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto run_id = path_value(req, "run_id");
  if (!run_id) co_return std::move(run_id.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  ControlState& world = *state.control_state;
  const WorldServices& services = services_or_none(state.world_services);

  auto marked = mark_agent_run_cancelled(world, run_of(*id, *run_id, ctx));
  if (const int* refused = std::get_if<int>(&marked)) {
    if (*refused == 409) co_return error_response(409, "The agent run has already ended");
    co_return error_response(*refused, "No agent run with this id for this entity in your workspace");
  }
  const MarkedCancel& run = std::get<MarkedCancel>(marked);

  std::optional<Task> task;
  Task task_was;
  if (run.now.taskId) {
    task = world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) -> std::optional<Task> {
      auto it =
          std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == *run.now.taskId; });
      if (it == tasks.end() || it->status == TaskStatus::Completed || it->status == TaskStatus::Cancelled)
        return std::nullopt;
      edits.changed(static_cast<size_t>(it - tasks.begin()));
      task_was = *it;
      it->status = TaskStatus::Cancelled;
      it->progress = 100;
      it->result = std::string(kCancelledTaskResult);
      task_meta_clear(*it, "nextRetryAt");
      return *it;
    });
  }
  // The cancellation is on disk before its program is stopped or it is acknowledged: a refused one
  // stops nothing, and a restart must not resume a run it was told had ended.
  if (Status saved = co_await commit_journal_now(world); !saved) {
    if (task) take_back_task_change(world, task_was, *task);
    co_return not_made_response("agent run cancellation", saved.error().joined(),
                                "The run goes on; try again.");
  }
  if (task) {
    if (Status saved = co_await persist_current_task_row(world, services, *task); !saved) {
      take_back_task_change(world, task_was, *task);
      // The run reads running again, as its program still does.
      world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
        ExternalAgentRun* r = runs.find(run.now.id);
        if (r && *r == run.now) *r = run.was;
      });
      if (Status back = co_await commit_journal_now(world); !back) {
        // The table keeps it cancelled: so it is made, rather than left running under that word.
        if (run.live) world.agent_processes.cancel(run.now.id);
        co_return not_made_response("cancellation of the run's task", saved.error().joined(),
                                    "The run itself is cancelled; cancel its task again.");
      }
      co_return not_made_response("agent run cancellation", saved.error().joined(),
                                  "The run goes on; try again.");
    }
  }
  if (run.live) world.agent_processes.cancel(run.now.id);
  if (task)
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskCancelled, *task, task->result);
  co_return json_ok(agent_run_response(run.now));
}

// The run `run_id` when the caller's workspace owns it: 404 without such a run, 403 for another's.
std::variant<ExternalAgentRun, int> owned_run(const ControlState& world, const std::string& run_id,
                                              const WorkspaceCtx& ctx) {
  return world.external_agent_runs.read(
      [&](const std::vector<ExternalAgentRun>& runs) -> std::variant<ExternalAgentRun, int> {
        auto it =
            std::find_if(runs.begin(), runs.end(), [&](const ExternalAgentRun& r) { return r.id == run_id; });
        if (it == runs.end()) return 404;
        if (it->workspaceId != ctx.workspace_id) return 403;
        return *it;
      });
}

ArtifactList list_folder(const fs::path& folder) {
  ArtifactList list;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return list;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Links are not followed: only the files the run itself left count.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    list.items.push_back({lossy_utf8(it->path().filename().string()), size});
  }
  return list;
}

awaitable<Response> list_run_artifacts(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  auto run = owned_run(*state.control_state, *id, ctx);
  if (const int* refused = std::get_if<int>(&run)) co_return agent_run_ownership_refusal(*refused);
  auto list_files = [run_id = *id]() -> Result<ArtifactList> {
    const auto folder = artifact_dir_for_run(run_id);
    return folder ? list_folder(*folder) : ArtifactList{};
  };
  auto listed = co_await on_file_pool<ArtifactList>(*state.control_state, std::move(list_files));
  co_return json_ok(listed ? *listed : ArtifactList{});
}

std::string artifact_content_type(const fs::path& file) {
  const std::string raw = file.extension().string();
  if (raw.size() < 2 || !is_valid_utf8(raw)) return "application/octet-stream";
  const std::string_view ext = std::string_view(raw).substr(1);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "json") return "application/json";
  if (ext == "txt" || ext == "log") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

struct ArtifactRead {
  int status = 200;
  std::string bytes;
  std::string content_type;
};

ArtifactRead read_artifact(const std::string& run_id, const std::string& name) {
  const auto folder = artifact_dir_for_run(run_id);
  if (!folder) return {404, {}, {}};
  std::error_code ec;
  const fs::path file = fs::canonical(*folder / name, ec);
  if (ec) return {404, {}, {}};
  // A link inside the folder may lead anywhere; only files inside it are served.
  if (!tools::path_within(file, *folder)) return {403, {}, {}};
  if (!fs::is_regular_file(file, ec)) return {404, {}, {}};
  const auto size = fs::file_size(file, ec);
  if (ec) return {404, {}, {}};
  if (size > kArtifactLimit) return {413, {}, {}};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {404, {}, {}};
  std::string bytes;
  bytes.reserve(size);
  // Read at most one byte past the cap: a file that grew since its size was taken is not read whole.
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    bytes.append(buffer.data(), static_cast<size_t>(in.gcount()));
    if (bytes.size() > kArtifactLimit) return {413, {}, {}};
  }
  if (in.bad()) return {404, {}, {}};
  return {200, std::move(bytes), artifact_content_type(file)};
}

awaitable<Response> get_run_artifact(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto name = path_value(req, "name");
  if (!name) co_return std::move(name.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  auto run = owned_run(*state.control_state, *id, ctx);
  if (const int* refused = std::get_if<int>(&run)) co_return agent_run_ownership_refusal(*refused);
  if (name->empty() || name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
      name->find("..") != std::string::npos)
    co_return error_response(400, "The artifact name must be a plain file name, without '/', '\\' or '..'");
  auto read_file = [run_id = *id, file = *name]() -> Result<ArtifactRead> {
    return read_artifact(run_id, file);
  };
  auto read = co_await on_file_pool<ArtifactRead>(*state.control_state, std::move(read_file));
  if (!read) co_return error_response(404, "No artifact with this name for this run");
  if (read->status == 403)
    co_return error_response(403, "The artifact lies outside the run's artifact folder");
  if (read->status == 413) {
    co_return error_response(
        413, fmt::format("The artifact is larger than {} MiB", kArtifactLimit / (1024 * 1024)));
  }
  if (read->status != 200) co_return error_response(read->status, "No artifact with this name for this run");
  Response r;
  r.status = 200;
  r.content_type = std::move(read->content_type);
  // The bytes are whatever an agent wrote: a browser must not guess them into something runnable.
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = std::move(read->bytes);
  co_return r;
}

}  // namespace

void register_entity_agent_runs_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_entity_agent_run(state, req, ctx);
  };
  WorkspaceHandler get = [state](Request& req, const WorkspaceCtx& ctx) {
    return get_entity_agent_run(state, req, ctx);
  };
  WorkspaceHandler runs = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_entity_agent_runs(state, req, ctx);
  };
  WorkspaceHandler cancel = [state](Request& req, const WorkspaceCtx& ctx) {
    return cancel_entity_agent_run(state, req, ctx);
  };
  WorkspaceHandler list = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_run_artifacts(state, req, ctx);
  };
  WorkspaceHandler artifact = [state](Request& req, const WorkspaceCtx& ctx) {
    return get_run_artifact(state, req, ctx);
  };
  api.post("/api/entities/{id}/agent-runs", Access::Host, std::move(create));
  api.get("/api/entities/{id}/agent-runs", Access::SignedIn, std::move(runs));
  api.get("/api/entities/{id}/agent-runs/{run_id}", Access::SignedIn, std::move(get));
  api.post("/api/entities/{id}/agent-runs/{run_id}/cancel", Access::SignedIn, std::move(cancel));
  api.get("/api/agent-runs/{id}/artifacts", Access::SignedIn, std::move(list));
  api.get("/api/agent-runs/{id}/artifacts/{name}", Access::SignedIn, std::move(artifact));
}

}  // namespace qv::gateway::api
