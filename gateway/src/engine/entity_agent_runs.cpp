#include "gateway/src/engine/entity_agent_runs.hpp"

#include <algorithm>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/json/value.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/engine/read_only_session.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/write_through.hpp"
#include "tools/coding_agent.hpp"
#include "tools/host_process.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::EntityAgentRunResponse> {
  using T = qv::gateway::EntityAgentRunResponse;
  static constexpr std::string_view name = "EntityAgentRunResponse";
  static constexpr auto fields = std::make_tuple(
      required("runId", &T::runId), required("provider", &T::provider), required("entityId", &T::entityId),
      nullable("taskId", &T::taskId), required("status", &T::status), required("cwd", &T::cwd),
      required("output", &T::output), nullable("error", &T::error), required("startedAt", &T::startedAt),
      nullable("completedAt", &T::completedAt), optional("reviewPolicy", &T::reviewPolicy),
      optional("reviewStatus", &T::reviewStatus), optional("reviewVerdict", &T::reviewVerdict),
      optional("reviewRunId", &T::reviewRunId), optional("reviewedRunId", &T::reviewedRunId));
};
QV_JSON_RECORD_CODEC(qv::gateway::EntityAgentRunResponse)

namespace qv::gateway {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& runs_log() {
  static const auto log = qv::logger("quorvessan_world::entity_agent_runs");
  return log;
}

constexpr uint64_t kClaudeDefaultTimeoutSecs = 1800;
// A review's whole time, as the coding-agent tool bounds its runs.
constexpr uint64_t kReviewDefaultTimeoutSecs = 600;
constexpr uint64_t kReviewMaxTimeoutSecs = 1800;
constexpr size_t kTitleChars = 120;
constexpr size_t kFeedDetailChars = 300;
constexpr std::string_view kStoppedText = "Cancelled by user; the agent process was stopped.";
constexpr std::string_view kNotOwnedText =
    "Cancelled by user. No live process was owned by this gateway; a late result is ignored.";

std::string_view char_prefix(std::string_view text, size_t max_chars) {
  const auto chars = utf8_chars(text);
  if (chars.size() <= max_chars) return text;
  return text.substr(0, chars[max_chars].offset);
}

// What the program came back with, whichever way it ran.
struct RunOutcome {
  std::string status;
  std::string output;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<uint64_t> num_turns;
  std::optional<double> cost_usd;
};

// Registers a tool run under `run_id` for as long as it lives, so a cancellation stops its program.
struct ToolRegistration {
  AgentProcessRegistry& registry;
  std::string run_id;
  uint64_t number;
  ~ToolRegistration() { registry.remove(run_id, number); }
};

// Runs `kind` through the coding-agent tool in `cwd`, stoppable through the process registry under
// `run_id`. Its answer: the call's failure, or its result text and error flag.
asio::awaitable<Result<tools::ToolResult>> run_through_tool(ControlState& world, const std::string& run_id,
                                                            const std::string& kind,
                                                            const std::string& prompt, const std::string& cwd,
                                                            const std::vector<std::string>& roots,
                                                            std::optional<uint64_t> timeout_secs,
                                                            bool allow_bypass) {
  auto stop = std::make_shared<std::stop_source>();
  tools::CodingAgentToolConfig config;
  config.working_dir = cwd;
  config.allowed_cwd_roots = roots;
  config.allow_permission_bypass = allow_bypass;
  config.claude_root_permissions = world.claude_root_permissions;
  config.stop = stop->get_token();
  const tools::CodingAgentTool tool(std::move(config));
  Json args = Json::object();
  args["kind"] = kind;
  args["prompt"] = prompt;
  args["cwd"] = cwd;
  args["timeout_secs"] = timeout_secs ? Json(*timeout_secs) : Json(nullptr);
  const uint64_t number = world.agent_processes.add(run_id, [stop] { return stop->request_stop(); });
  ToolRegistration registered{world.agent_processes, run_id, number};
  co_return co_await tool.execute(std::move(args));
}

asio::awaitable<RunOutcome> run_program(const EntityAgentRunJob& job) {
  RunOutcome o;
  if (job.kind == "claude") {
    SessionRequest request;
    request.run_id = job.run_id;
    request.prompt = job.prompt;
    request.cwd = job.cwd;
    request.resume_session_id = job.resume_session_id;
    request.max_turns = job.max_turns;
    request.idle_timeout_secs = job.timeout_secs.value_or(kClaudeDefaultTimeoutSecs);
    request.permission_mode = job.permission_mode;
    // A restart resumes only a session whose id reached the disk.
    request.save_world = save_world_through(job.world, job.services);
    SessionOutcome s = co_await run_claude_session(*job.world, std::move(request));
    o.status = std::move(s.status);
    o.output = std::move(s.output);
    o.error = std::move(s.error);
    o.session_id = std::move(s.session_id);
    o.num_turns = s.num_turns;
    o.cost_usd = s.cost_usd;
    co_return o;
  }
  auto result = co_await run_through_tool(*job.world, job.run_id, job.kind, job.prompt, job.cwd,
                                          job.allowed_roots, job.timeout_secs, job.allow_permission_bypass);
  if (!result) {
    o.status = "failed";
    o.error = result.error().joined();
  } else if (result->is_error) {
    o.status = "failed";
    o.output = std::move(result->output);
    o.error = "external agent returned a non-zero result";
  } else {
    o.status = "completed";
    o.output = std::move(result->output);
  }
  co_return o;
}

// The run's end in its record; false when the run was cancelled meanwhile (the result is dropped).
bool record_end(ControlState& world, const EntityAgentRunJob& job, const RunOutcome& o,
                const std::string& now) {
  return world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    ExternalAgentRun* it = runs.find(job.run_id);
    if (!it) return true;
    if (it->status == "cancelled") return false;
    it->status = o.status;
    it->output = o.output;
    it->error = o.error;
    it->completedAt = now;
    if (!it->metadata.is_object()) it->metadata = Json::object();
    if (o.session_id) json::set_member(it->metadata, "sessionId", *o.session_id);
    if (o.num_turns) json::set_member(it->metadata, "numTurns", *o.num_turns);
    if (o.cost_usd) json::set_member(it->metadata, "costUsd", *o.cost_usd);
    json::set_member(it->metadata, "permissionMode", std::string(permission_mode_text(job.permission_mode)));
    return true;
  });
}

std::string feed_detail(const RunOutcome& o) {
  if (o.error) return *o.error;
  const std::string_view trimmed = trim_unicode(o.output);
  if (!trimmed.empty()) return std::string(char_prefix(trimmed, kFeedDetailChars));
  return "Finished with no output.";
}

asio::awaitable<void> review_job(std::shared_ptr<ControlState> world,
                                 std::shared_ptr<const WorldServices> services, ExternalAgentRun review,
                                 std::vector<std::string> roots, std::optional<uint64_t> timeout_secs,
                                 bool allow_bypass, std::shared_ptr<const Clock> clock) {
  std::string status;
  std::string output;
  if (review.provider == "claude") {
    // A reviewer only looks: a read-only session in the run's folder, with the program's checks on
    // whoever asked for the run (the tool would start claude with them off, which is for a person's
    // own runs only).
    ReadOnlySession session;
    session.run_id = review.id;
    session.cwd = review.cwd;
    session.prompt = review.prompt;
    session.limit = std::chrono::seconds(
        std::min(timeout_secs.value_or(kReviewDefaultTimeoutSecs), kReviewMaxTimeoutSecs));
    const ReadOnlySessionResult ran = co_await run_read_only_session(*world, std::move(session));
    status = ran.timed_out ? "failed" : ran.outcome.status;
    output = !is_blank_unicode(ran.outcome.output) ? ran.outcome.output : ran.outcome.error.value_or("");
    auto effects = agent_review::finish_review(*world, review.id, output, status, *clock);
    co_await agent_review::write_review_effects(*world, services_or_none(services), std::move(effects));
    co_return;
  }
  auto result = co_await run_through_tool(*world, review.id, review.provider, review.prompt, review.cwd,
                                          roots, timeout_secs, allow_bypass);
  if (!result) {
    status = "failed";
    output = result.error().joined();
  } else {
    status = result->is_error ? "failed" : "completed";
    output = std::move(result->output);
  }
  auto effects = agent_review::finish_review(*world, review.id, output, status, *clock);
  co_await agent_review::write_review_effects(*world, services_or_none(services), std::move(effects));
}

}  // namespace

bool is_entity_run_kind(std::string_view kind) {
  return kind == "claude" || kind == "opencode" || kind == "cursor-agent";
}

EntityAgentRunResponse agent_run_response(const ExternalAgentRun& run) {
  return EntityAgentRunResponse{
      run.id,           run.provider,     run.entityId,      run.taskId,      run.status,
      run.cwd,          run.output,       run.error,         run.startedAt,   run.completedAt,
      run.reviewPolicy, run.reviewStatus, run.reviewVerdict, run.reviewRunId, run.reviewedRunId};
}

std::string agent_run_title(const std::optional<std::string>& title, std::string_view prompt) {
  std::string_view chosen = title ? trim_unicode(*title) : std::string_view{};
  if (chosen.empty()) {
    chosen = trim_unicode(prompt);
    if (auto nl = chosen.find('\n'); nl != std::string_view::npos) {
      chosen = chosen.substr(0, nl);
      if (chosen.ends_with('\r')) chosen.remove_suffix(1);
    }
  }
  return std::string(char_prefix(chosen, kTitleChars));
}

std::optional<fs::path> artifact_dir_for_run(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 64) return std::nullopt;
  const bool safe = std::all_of(run_id.begin(), run_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!safe) return std::nullopt;
  const fs::path root = config::expand_tilde("~/.quorvessan-world/artifacts");
  std::error_code ec;
  const fs::path folder = fs::canonical(root / std::string(run_id), ec);
  if (ec) return std::nullopt;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  if (!tools::path_within(folder, canonical_root)) return std::nullopt;
  return folder;
}

std::optional<PermissionMode> entity_run_permission_mode(const std::optional<std::string>& requested,
                                                         bool operator_run, bool bypass_allowed) {
  std::optional<std::string> trimmed;
  if (requested) trimmed = std::string(trim_unicode(*requested));
  const std::optional<PermissionMode> asked = permission_mode_from_request(trimmed);
  if (!asked) return std::nullopt;
  const PermissionMode mode = *asked;
  // Somebody else's run on the operator's machine acts with the program's own checks, unless the
  // operator has chosen to let agents skip them.
  if (mode == PermissionMode::SkipPermissions && !operator_run && !bypass_allowed)
    return PermissionMode::AcceptEdits;
  return mode;
}

std::string_view permission_mode_text(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::AcceptEdits:
      return "acceptEdits";
    case PermissionMode::Default:
      return "default";
    case PermissionMode::ReadOnly:
      return "readOnly";
    case PermissionMode::SkipPermissions:
      break;
  }
  return "bypassPermissions";
}

asio::awaitable<void> run_entity_agent_job(EntityAgentRunJob job) {
  ControlState& world = *job.world;
  const WorldServices& services = services_or_none(job.services);
  const RunOutcome o = co_await run_program(job);

  const std::string now = now_rfc3339(*job.clock);
  if (!record_end(world, job, o, now)) {
    runs_log()->info("entity agent run ended after its cancellation; result dropped run_id={}", job.run_id);
    co_return;
  }
  // The ending reaches the disk before anything follows from it: a record still "running" after a
  // restart would be resumed, doing the finished work again.
  co_await write_world_through(world, services);

  co_await push_operator_feed_surface(
      world, services,
      o.status == "completed" ? OperatorFeedKind::AgentRunCompleted : OperatorFeedKind::AgentRunFailed,
      job.title, feed_detail(o), job.entity.id, std::nullopt, *job.clock);

  if (job.task_id) {
    if (auto task = settle_entity_run_task(world, *job.task_id, o.status, o.output, o.error)) {
      co_await keep_held_task(world, services, *task);
      // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
      std::function<void()> write_task = [task = std::move(task->now), ws = job.workspace_id,
                                          entity = job.entity] { mirror::mirror_task(task, ws, &entity); };
      co_await run_mirror_work(world, std::move(write_task));
    }
  }

  ExternalAgentRun ended;
  ended.id = job.run_id;
  ended.workspaceId = job.workspace_id;
  ended.entityId = job.entity.id;
  ended.provider = job.kind;
  ended.prompt = job.prompt;
  ended.cwd = job.cwd;
  ended.status = o.status;
  ended.output = o.output;
  ended.startedAt = job.started_at;
  ended.completedAt = now;
  ended.taskId = job.task_id;
  std::function<void()> write_note = [note = mirror::run_note(ended, job.entity), clock = job.clock] {
    mirror::mirror_external_agent_run(note, *clock);
  };
  co_await run_mirror_work(world, std::move(write_note));

  if (!is_blank_unicode(o.output) && job.file_capture) {
    Json metadata = Json::object();
    metadata["runId"] = job.run_id;
    metadata["kind"] = "output";
    metadata["taskId"] = job.task_id ? Json(*job.task_id) : Json(nullptr);
    metadata["status"] = o.status;
    RunCapture output_capture{o.output,
                              job.entity.id,
                              job.run_id,
                              job.kind,
                              fmt::format("{} run output ({})", job.kind, o.status),
                              std::move(metadata)};
    co_await job.file_capture(job.workspace_id, std::move(output_capture));
  }

  if (o.status != "completed") co_return;
  if (job.review_policy == agent_review::ReviewPolicy::Manual) {
    world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
      const ExternalAgentRun* seen =
          runs.find_if([&](const ExternalAgentRun& r) { return r.id == job.run_id; });
      if (seen && !seen->reviewStatus) runs.find(job.run_id)->reviewStatus = "pending_review";
    });
  } else if (job.review_policy == agent_review::ReviewPolicy::Auto) {
    auto review = agent_review::start_review(world, job.run_id, job.reviewer, *job.clock);
    if (review) {
      asio::co_spawn(outside_work_scope(co_await asio::this_coro::executor),
                     review_job(job.world, job.services, std::move(*review), job.allowed_roots,
                                job.timeout_secs, job.allow_permission_bypass, job.clock),
                     asio::detached);
    }
  }
}

std::optional<HeldChange<Task>> settle_entity_run_task(ControlState& world, const std::string& task_id,
                                                       std::string_view status, const std::string& output,
                                                       const std::optional<std::string>& error) {
  return change_held_task(world, task_id, [&](Task& t) {
    const bool completed = status == "completed";
    t.status = completed ? TaskStatus::Completed : TaskStatus::Failed;
    t.progress = completed ? 100 : 0;
    if (!is_blank_unicode(output)) {
      t.result = output;
    } else if (error) {
      t.result = *error;
    } else {
      t.result = "No output returned.";
    }
    return true;
  });
}

bool agent_run_ended(std::string_view status) {
  return status == "stale" || status == "failed" || status == "completed" || status == "cancelled";
}

std::variant<ExternalAgentRun, int> cancel_agent_run(
    ControlState& world, const std::function<bool(const ExternalAgentRun&)>& matches, const Clock& clock) {
  auto id = world.external_agent_runs.read(
      [&](const std::vector<ExternalAgentRun>& runs) -> std::optional<std::string> {
        auto it = std::find_if(runs.begin(), runs.end(), matches);
        return it == runs.end() ? std::nullopt : std::optional<std::string>(it->id);
      });
  if (!id) return 404;
  const bool stopped = world.agent_processes.cancel(*id);
  const std::string now = now_rfc3339(clock);
  return world.external_agent_runs.write(
      [&](RowEditor<ExternalAgentRun>& runs) -> std::variant<ExternalAgentRun, int> {
        ExternalAgentRun* it = runs.find_if(matches);
        if (!it) return 404;
        if (agent_run_ended(it->status)) return 409;
        it->status = "cancelled";
        it->completedAt = now;
        it->error = std::string(stopped ? kStoppedText : kNotOwnedText);
        return *it;
      });
}

std::variant<MarkedCancel, int> mark_agent_run_cancelled(
    ControlState& world, const std::function<bool(const ExternalAgentRun&)>& matches, const Clock& clock) {
  const std::string now = now_rfc3339(clock);
  return world.external_agent_runs.write(
      [&](RowEditor<ExternalAgentRun>& runs) -> std::variant<MarkedCancel, int> {
        ExternalAgentRun* it = runs.find_if(matches);
        if (!it) return 404;
        if (agent_run_ended(it->status)) return 409;
        MarkedCancel marked{*it, {}, world.agent_processes.is_running(it->id)};
        it->status = "cancelled";
        it->completedAt = now;
        it->error = std::string(marked.live ? kStoppedText : kNotOwnedText);
        marked.now = *it;
        return marked;
      });
}

size_t cancel_entity_agent_runs(ControlState& world, const std::string& entity_id, const Clock& clock) {
  const auto ids = world.external_agent_runs.read([&](const std::vector<ExternalAgentRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs)
      if (r.entityId == entity_id && !agent_run_ended(r.status)) out.push_back(r.id);
    return out;
  });
  size_t cancelled = 0;
  for (const auto& id : ids) {
    auto done = cancel_agent_run(
        world, [&](const ExternalAgentRun& r) { return r.id == id && r.entityId == entity_id; }, clock);
    if (std::holds_alternative<ExternalAgentRun>(done)) ++cancelled;
  }
  if (cancelled != 0)
    runs_log()->info("cancelled the agent runs of a deleted entity entity_id={} runs={}", entity_id,
                     cancelled);
  return cancelled;
}

}  // namespace qv::gateway
