// One run of the task executor: the start inside the tick, then the job that runs the session,
// measures it, settles the task and, in a goal-loop mission, has a critic look at it.

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json/value.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/engine/evidence.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "tools/browser/mcp_server.hpp"
#include "tools/claude_permissions.hpp"

#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/missions/loop_completion.hpp"
#include "gateway/src/store/director_store.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct TaskExecutorTicker::RunJob {
  BusyLease lease;  // given back when the job ends, however it ends
  std::string task_id;
  std::string run_id;
  std::string prompt;
  fs::path folder;
  // `folder` opened when the run was chosen: the session and the evidence's git runs start there.
  std::shared_ptr<const FileDescriptor> folder_dir;
  std::optional<std::string> mcp_config_path;
};

namespace {

std::optional<Mission> find_mission(const ControlState& world, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return world.missions.read([&](const std::vector<Mission>& missions) -> std::optional<Mission> {
    auto it = std::find_if(missions.begin(), missions.end(), [&](const Mission& m) { return m.id == *id; });
    return it == missions.end() ? std::nullopt : std::optional<Mission>(*it);
  });
}

std::optional<Task> find_task(const ControlState& world, const std::string& id) {
  return world.tasks.read([&](const std::vector<Task>& tasks) -> std::optional<Task> {
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
    return it == tasks.end() ? std::nullopt : std::optional<Task>(*it);
  });
}

SessionRequest session_request(std::string run_id, std::string prompt, std::string cwd,
                               std::optional<std::string> mcp_config_path) {
  SessionRequest r;
  r.run_id = std::move(run_id);
  r.prompt = std::move(prompt);
  r.cwd = std::move(cwd);
  r.mcp_config_path = std::move(mcp_config_path);
  r.idle_timeout_secs = TaskExecutorTicker::kSessionIdleSecs;
  r.permission_mode = PermissionMode::SkipPermissions;
  return r;
}

bool is_browser_task(const Task& task) {
  if (!task.metadata || !task.metadata->is_object()) return false;
  auto it = task.metadata->find("actionKind");
  return it != task.metadata->end() && it->is_string() && it->get_ref<const std::string&>() == "browser";
}

}  // namespace

namespace task_executor {

std::vector<fs::path> browser_run_folders(const std::string& run_id) {
  const fs::path root = config::expand_tilde("~/.quorvessan-world");
  return {root / "browser-profile", root / "artifacts" / run_id};
}

std::optional<std::string> write_browser_mcp_config(const std::string& run_id) {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path root = config::expand_tilde("~/.quorvessan-world");
  const fs::path config_dir = root / "mcp";
  const auto folders = browser_run_folders(run_id);
  const fs::path& profile = folders[0];
  const fs::path& artifacts = folders[1];
  for (const auto& dir : {config_dir, profile, artifacts}) {
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
  }
  // With a display the coding agent's browser opens a window on it: a person may watch or step in.
  // Without one (a server, a service) Chromium cannot open a window at all, so it runs headless.
  std::vector<std::pair<std::string, std::string>> display;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) display.emplace_back(name, value);
  }
  const bool has_display = std::any_of(display.begin(), display.end(), [](const auto& v) {
    return v.first == "DISPLAY" || v.first == "WAYLAND_DISPLAY";
  });
  // As root Chromium refuses to start with its sandbox.
  Json document = tools::mcp_browser::mcp_config_json(
      lossy_utf8(program.string()), lossy_utf8(profile.string()), lossy_utf8(artifacts.string()),
      !has_display, tools::coding_agent::running_as_root());
  // The coding agent's own environment is scrubbed of the display; its browser server gets it here.
  if (has_display) {
    Json& env = document["mcpServers"]["browser"]["env"];
    for (const auto& [name, value] : display) env[name] = lossy_utf8(value);
  }
  const fs::path file = config_dir / ("browser-" + run_id + ".json");
  if (!write_file_atomic(file, document.dump(2, ' ', false, Json::error_handler_t::replace)))
    return std::nullopt;
  return file.string();
}

}  // namespace task_executor

asio::awaitable<bool> TaskExecutorTicker::start_run(Task task, Entity entity, fs::path folder,
                                                    BusyLease lease, Timestamp now) {
  const auto mission = find_mission(*world_, task.mission_id);
  auto job = std::make_shared<RunJob>();
  job->task_id = task.id;
  job->run_id = new_uuid();
  job->prompt = task_executor::build_task_prompt(task, mission);
  job->folder = folder;
  // The folder was judged as it is now; what changes under its name later must not move the run.
  auto opened = open_folder_exactly(folder);
  if (!opened) {
    static const auto log = logger("task_executor");
    log->warn("task {}: its folder changed as the run was chosen: {}", task.id, opened.error().joined());
    co_return false;
  }
  job->folder_dir = std::move(*opened);

  // Held from other readers until its row commits; refused, the task goes back to the queue (its
  // attempt with it) and no run starts: nothing outside the world has happened yet.
  std::optional<HeldChange<Task>> taken = change_held_task(*world_, task.id, [&](Task& t) {
    // The task may have changed since the tick chose it (cancelled, or taken by another start).
    if (t.status != TaskStatus::Queued || meta_marker(t, "autoRunAttempted") || attempt_count(t) >= 2)
      return false;
    set_task_status(t, TaskStatus::InProgress, *clock_);
    write_meta(t, {{"activeRunId", job->run_id},
                   {"autoRunAttempted", format_rfc3339(now)},
                   {"autoRunAttempts", std::to_string(attempt_count(t) + 1)},
                   {"nextAttemptAt", ""}});
    return true;
  });
  if (!taken) co_return false;  // `lease` gives the flag back
  if (const Status saved = co_await commit_held_task(*world_, services_or_none(services_), *taken); !saved) {
    static const auto log = logger("task_executor");
    log->warn("task {}: its start was not written, so the run does not start: {}", task.id,
              saved.error().joined());
    co_return false;
  }
  const Task& started = taken->now;

  ExternalAgentRun run;
  run.id = job->run_id;
  run.workspaceId = entity_workspace_id(entity);
  run.entityId = entity.id;
  run.provider = "claude";
  run.prompt = job->prompt;
  run.cwd = lossy_utf8(folder.string());
  run.status = "running";
  run.taskId = task.id;
  run.startedAt = format_rfc3339(now);
  run.metadata = Json::object();
  json::set_member(run.metadata, "source", "task-executor");
  json::set_member(run.metadata, "taskId", task.id);
  json::set_member(run.metadata, "missionId", task.mission_id ? Json(*task.mission_id) : Json(nullptr));
  world_->external_agent_runs.write(
      [&](RowEditor<ExternalAgentRun>& runs) { runs.push_back(std::move(run)); });
  // The run's record reaches the disk before its session starts, as its task's row did: a restart
  // then finds the run its task names, not a task in progress on a run nobody knows.
  co_await write_world_through(*world_, services_or_none(services_));
  // Without its configuration the run goes on without the browser server.
  if (is_browser_task(started)) job->mcp_config_path = task_executor::write_browser_mcp_config(job->run_id);

  job->lease = std::move(lease);
  asio::co_spawn(outside_work_scope(co_await asio::this_coro::executor), run_job(std::move(job)),
                 asio::detached);
  co_return true;
}

asio::awaitable<void> TaskExecutorTicker::run_job(std::shared_ptr<RunJob> job) {
  // The ticker outlives its jobs in the gateway; holding it keeps that true in every caller.
  auto self = shared_from_this();
  const WorldServices& services = services_or_none(services_);
  // Held until the evidence is taken: another run in the folder meanwhile makes it no longer this run's.
  evidence::FolderUse folder_use = evidence::FolderUse::enter(*job->folder_dir, job->run_id);
  auto baseline = co_await evidence::snapshot(job->folder_dir);
  // The start goes on the run's record, which the session saves before the program starts: a run
  // that ends while the gateway is down is judged against it at the next start.
  record_baseline(*world_, job->run_id, baseline);
  SessionRequest request =
      session_request(job->run_id, job->prompt, job->folder.string(), job->mcp_config_path);
  request.cwd_dir = job->folder_dir;
  request.save_world = save_world_through(world_, services_);
  SessionOutcome outcome = co_await run_claude_session(*world_, std::move(request));

  world_->external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    ExternalAgentRun* it = runs.find(job->run_id);
    if (!it) return;
    it->status = outcome.status;
    it->output = outcome.output;
    it->error = outcome.error;
    it->completedAt = now_rfc3339(*clock_);
  });
  // The run's ending reaches the disk before the task is settled from it: a restart must never find
  // the task finished beside a run still marked running, which it would resume or retry.
  co_await write_world_through(*world_, services);

  const evidence::EvidencePack pack = co_await evidence::collect(job->folder_dir, std::move(baseline));
  std::optional<std::string> unverified;
  if (folder_use.shared()) unverified = std::string(evidence::kSharedFolderReason);
  folder_use = {};
  const double cost = outcome.cost_usd.value_or(0.0);
  co_await apply_run_outcome_to_task(*world_, services, job->task_id, std::move(outcome), pack, *clock_,
                                     std::move(unverified));

  const auto task = find_task(*world_, job->task_id);
  if (task && task->mission_id) co_await accrue_loop_cost(*world_, services, *task->mission_id, cost);
  co_await maybe_review_loop_run(*job, evidence_summary(pack));
}

asio::awaitable<std::optional<std::string>> TaskExecutorTicker::critic_persona(const std::string& id) const {
  if (!services_ || !services_->directors) co_return std::nullopt;
  auto director = co_await services_->directors->get(id);
  if (!director || !*director) co_return std::nullopt;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access) checked just above; the check loses it across co_await
  const std::string_view trimmed = trim_unicode((*director)->prompt);
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

asio::awaitable<void> TaskExecutorTicker::maybe_review_loop_run(const RunJob& job,
                                                                const std::string& evidence) {
  const auto task = find_task(*world_, job.task_id);
  if (!task || task->status != TaskStatus::Completed || !task->mission_id) co_return;
  const auto mission = find_mission(*world_, task->mission_id);
  if (!mission || !mission->loop_config) co_return;

  auto review = agent_review::start_review(*world_, job.run_id, "claude", *clock_);
  if (!review) co_return;
  std::optional<std::string> persona;
  if (mission->loop_config->criticDirectorId)
    persona = co_await critic_persona(*mission->loop_config->criticDirectorId);
  SessionRequest request = session_request(
      review->id, task_executor::critic_prompt(persona, review->prompt, evidence), review->cwd, std::nullopt);
  // Nobody resumes a review: it leaves no transcript behind.
  request.keep_session = false;
  SessionOutcome critic = co_await run_claude_session(*world_, std::move(request));
  auto effects = agent_review::finish_review(*world_, review->id, critic.output, critic.status, *clock_);
  co_await agent_review::write_review_effects(*world_, services_or_none(services_), std::move(effects));

  co_await accrue_loop_cost(*world_, services_or_none(services_), mission->id, critic.cost_usd.value_or(0.0));
}

}  // namespace qv::gateway
