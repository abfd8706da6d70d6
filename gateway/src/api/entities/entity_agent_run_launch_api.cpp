/*
 * Launches a coding-agent program on an entity, in a fixed order: the request is checked, the run
 * folder is resolved, a task is made unless declined, the run's record is committed, and only then
 * is the program's job spawned. The task carries the run's id and the run carries the task's, so
 * either leads to the other. A refused save takes the task back and answers 503 without a spawn.
 * The job runs detached while the answer goes out with the run still marked running, so it holds
 * its own copies and shared pointers and nothing of the request.
 */
#include "gateway/src/api/entities/entity_agent_run_launch_api.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/capture/capture_creator.hpp"
#include "gateway/src/engine/entity_agent_runs.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/write_through.hpp"
#include "memory/database.hpp"

namespace qv::gateway::api {
namespace {

// The launch body. Only `kind` and `prompt` must be present. `timeoutSecs`, `maxTurns` and
// `resumeSessionId` are handed to the job as they came, while the other optional values are
// interpreted or given a default in the handler.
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

}  // namespace
}  // namespace qv::gateway::api

// A specialization has to be declared in a namespace that encloses its template, so the API
// namespaces are closed above and opened again below.
template <>
struct qv::json::RecordFields<qv::gateway::api::CreateEntityAgentRunRequest> {
  using T = qv::gateway::api::CreateEntityAgentRunRequest;
  static constexpr std::string_view name = "CreateEntityAgentRunRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // The order counts as well as the names: in the array form a value is known by its position, so
  // `createTask` must stay sixth to agree with kArrayFormMinValues. A new field belongs at the
  // end.
  static constexpr auto fields = std::make_tuple(
      required("kind", &T::kind), required("prompt", &T::prompt), optional("cwd", &T::cwd),
      optional("timeoutSecs", &T::timeoutSecs), optional("title", &T::title),
      optional("createTask", &T::createTask), optional("reviewPolicy", &T::reviewPolicy),
      optional("reviewerProvider", &T::reviewerProvider), optional("permissionMode", &T::permissionMode),
      optional("maxTurns", &T::maxTurns), optional("resumeSessionId", &T::resumeSessionId));
};

namespace qv::gateway::api {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The array form of the launch body must carry at least the values up to `createTask`.
constexpr size_t kArrayFormMinValues = 6;

// Takes its arguments by value because a coroutine keeps its parameters in its own frame: the
// world and the services stay alive across the co_await, also when the job calls this after the
// launch request has ended.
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

// Serves as the opening of the 503 answer and as the error stored on a task that could not be
// withdrawn, so the caller and the task's reader are told the same thing.
constexpr std::string_view kUnsavedRunError =
    "The run could not be written to the database, so its program was not started.";

// A run whose record did not reach the disk is not started: a program running for a run that a
// restart would not know of could never be found, cancelled or settled. The run's record is taken
// back with the refused commit (RowJournal::settle), and the task made for it goes too, or a retry
// would make a second one; should its table refuse that as well, the task ends as failed saying why.
awaitable<void> withdraw_run_task(ControlState& world, const WorldServices& services,
                                  const std::optional<std::string>& task_id) {
  // A launch with `createTask` false made no task, so there is nothing to take back.
  if (!task_id) co_return;
  if (Status gone = co_await withdraw_created_task(world, services, *task_id); gone) co_return;
  const std::string error(kUnsavedRunError);
  if (auto task = settle_entity_run_task(world, *task_id, "failed", "", error)) {
    co_await keep_held_task(world, services, *task);
  }
}

// The common way out for both saves of a launch, the started task's row and the run's commit. Both
// callers reach it before the job is spawned, so there is no program to stop.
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
    // A status not listed above keeps its number and gets a general text, so a further refusal
    // from the resolver still reaches the client.
    default:
      return error_response(status, "The run folder could not be resolved");
  }
}

// The refusals up to the prompt check leave nothing behind. Resolving the folder may create one,
// and from the task on the steps write to the world, so a later failure has to undo an earlier
// step. Keep new checks above the task's creation.
awaitable<Response> create_entity_agent_run(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<CreateEntityAgentRunRequest>(req);
  if (!body) co_return std::move(body.error());
  // The record reader lets trailing array values be absent, so they are counted here in a second
  // parse. For example, ["claude","fix it"] passes json_body, but its 2 values are fewer than 6
  // and it answers 422. An object body skips this.
  if (const std::string_view text = trim_ascii(req.body); text.starts_with('[')) {
    // With exceptions turned off, a failed parse gives a discarded value, which is not an array,
    // instead of throwing out of the handler.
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
  // Normalized before the check, so " Claude " is accepted as "claude"; the task, the run and the
  // job all store the normalized word.
  const std::string kind = ascii_lower(trim_unicode(body->kind));
  if (!is_entity_run_kind(kind)) {
    co_return error_response(400, "kind must be \"claude\", \"opencode\" or \"cursor-agent\"");
  }
  const auto policy = agent_review::parse_review_policy(body->reviewPolicy);
  std::string reviewer = ascii_lower(trimmed_or_none(body->reviewerProvider).value_or(""));
  // A reviewer that is absent or not a run kind is no error: the run's own kind reviews instead.
  // With kind "claude" and reviewer "someone", the reviewer becomes "claude".
  if (!is_entity_run_kind(reviewer)) reviewer = kind;
  const bool by_operator = is_operator(ctx);
  // Without an app config the bypass counts as not allowed.
  const bool bypass_allowed = state.app_config && state.app_config->coding_agent_permission_bypass;
  const std::optional<PermissionMode> asked_mode =
      entity_run_permission_mode(body->permissionMode, by_operator, bypass_allowed);
  if (!asked_mode) co_return error_response(400, kPermissionModeWords);
  const PermissionMode mode = *asked_mode;
  // The trimmed text is what the task, the run, the capture and the job carry. A prompt of white
  // space alone ends up empty and is refused.
  const std::string prompt(trim_unicode(body->prompt));
  if (prompt.empty()) co_return error_response(400, "prompt is required");

  // Finding the folder may create the entity's own one (a few file-system calls, as the mission
  // engine's attach makes them).
  const config::HostSettings host = state.app_config ? state.app_config->host : config::HostSettings{};
  const auto resolved = resolve_entity_agent_run_cwd(*entity, body->cwd, host);
  if (const int* refused = std::get_if<int>(&resolved)) co_return agent_run_folder_refusal(*refused);
  const RunFolder& folder = std::get<RunFolder>(resolved);
  // A path may hold bytes that are not UTF-8, while these strings go into JSON, so the folder and
  // its roots are turned into valid text first.
  const std::string cwd = lossy_utf8(folder.cwd.string());
  std::vector<std::string> roots;
  for (const auto& r : folder.roots) roots.push_back(lossy_utf8(r.string()));

  // Made before the task and the run, because the task stores this id as its external id before
  // the run's record exists.
  const std::string run_id = new_uuid();
  const std::string started_at = now_rfc3339(*system_clock());
  const std::string title = agent_run_title(body->title, prompt);

  std::optional<std::string> task_id;
  // Compares the optional itself with false: an absent value is not equal to false, so only an
  // explicit false goes without a task.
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
    // kTaskNotSaved has its own answer; any other error is used as the HTTP status. The run has no
    // record yet, so there is none to undo.
    if (!created && created.error() == kTaskNotSaved) co_return not_made_response("run's task");
    if (!created) co_return error_response(created.error(), "The run's task could not be created");
    task_id = created->id;
    // The lambda returns a copy of the changed task, so the row is saved after the list's write is
    // over. If the task is no longer in the list, nothing is saved and the launch goes on.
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
  // The record keeps the policy as a word while the job gets the parsed value; whatever is neither
  // Auto nor Manual is stored as "none".
  run.reviewPolicy = policy == agent_review::ReviewPolicy::Auto     ? "auto"
                     : policy == agent_review::ReviewPolicy::Manual ? "manual"
                                                                    : "none";
  run.metadata = Json::object();
  // An absent timeout is stored as null, so the key is present either way.
  run.metadata["timeoutSecs"] = body->timeoutSecs ? Json(*body->timeoutSecs) : Json(nullptr);
  run.metadata["allowedRoots"] = roots;
  {
    // Binds the run's row and the row of an idempotency key into one journal change, so that a
    // retry cannot find a key without its run. The block ends this scope before the commit below.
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
  // Comes after the commit, so no note is written for a run that was refused.
  co_await run_mirror_work(*world, std::move(write_note));

  Json capture_meta = Json::object();
  capture_meta["runId"] = run_id;
  capture_meta["kind"] = "prompt";
  capture_meta["taskId"] = task_id ? Json(*task_id) : Json(nullptr);
  // Filled by position: text, entity, source reference, provider, summary, metadata. Neighbouring
  // strings that were swapped would still compile.
  RunCapture prompt_capture{
      prompt, entity->id, run_id, kind, fmt::format("{} run prompt", kind), std::move(capture_meta)};
  co_await file_run_capture(world, state.world_services, ctx.workspace_id, std::move(prompt_capture));

  // Everything is copied or shared into the job, because the request, its body and the workspace
  // context may be gone while the program still runs.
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
  // This lambda returns file_run_capture's coroutine and is not one itself. The pointers are
  // copied into that coroutine's frame, so a capture under way does not depend on the callback
  // staying alive.
  job.file_capture = [world, services = state.world_services](std::string ws, RunCapture c) {
    return file_run_capture(world, services, std::move(ws), std::move(c));
  };
  // Detached and taken out of the request's work scope, since the job goes on after the request is
  // answered.
  asio::co_spawn(outside_work_scope(co_await asio::this_coro::executor), run_entity_agent_job(std::move(job)),
                 asio::detached);
  co_return json_ok(agent_run_response(run));
}

}  // namespace

// The handler holds a copy of the state and the coroutine refers to that copy, so the registered
// handler must outlive the requests it serves.
void register_entity_agent_run_launch_route(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_entity_agent_run(state, req, ctx);
  };
  // Launching asks for Access::Host, where the other run routes ask for Access::SignedIn, because
  // it starts a program on this machine.
  api.post("/api/entities/{id}/agent-runs", Access::Host, std::move(create));
}

}  // namespace qv::gateway::api
