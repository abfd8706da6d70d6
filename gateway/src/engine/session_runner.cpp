#include "gateway/src/engine/session_runner.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/process.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/engine/evidence.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "tools/claude_permissions.hpp"
#include "tools/coding_agent.hpp"

namespace qv::gateway {

namespace {

constexpr std::chrono::seconds kProgressEvery{2};
constexpr std::string_view kStoppedError = "Stopped by the operator.";
// A stream line can carry a whole file a tool read; lines longer than this arrive in pieces.
constexpr size_t kStreamCapture = 4 * 1024 * 1024;

const std::string& output_of(const StreamAccumulator& acc) {
  return acc.result && !trim_unicode(*acc.result).empty() ? *acc.result : acc.text;
}

bool blank_text(const std::optional<std::string>& s) {
  return !s || trim_unicode(*s).empty();
}

SessionOutcome failed(std::string error) {
  SessionOutcome o;
  o.status = "failed";
  o.error = std::move(error);
  return o;
}

// Deregisters the run on every way out, the caller dropping the operation included.
struct Registration {
  AgentProcessRegistry& registry;
  std::string run_id;
  uint64_t number;
  ~Registration() { registry.remove(run_id, number); }
};

// The save as a coroutine of its own: its frame holds the pointers, whatever becomes of the function
// that started it.
boost::asio::awaitable<void> save_through(std::shared_ptr<ControlState> world,
                                          std::shared_ptr<const WorldServices> services) {
  co_await write_world_through(*world, services_or_none(services));
}

// Puts `session_id` into the run record `run_id`; whether that changed the record.
bool record_session_id(ControlState& world, const std::string& run_id, const std::string& session_id) {
  return world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    const auto& rows = runs.rows();
    const auto seen =
        std::find_if(rows.begin(), rows.end(), [&](const ExternalAgentRun& r) { return r.id == run_id; });
    if (seen == rows.end()) return false;
    if (seen->metadata.is_object()) {
      const auto it = seen->metadata.find("sessionId");
      if (it != seen->metadata.end() && it->is_string() && it->get_ref<const std::string&>() == session_id)
        return false;
    }
    ExternalAgentRun* run = runs.find(run_id);
    if (!run->metadata.is_object()) run->metadata = Json::object();
    json::set_member(run->metadata, "sessionId", session_id);
    return true;
  });
}

}  // namespace

std::function<boost::asio::awaitable<void>()> save_world_through(
    std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services) {
  return [world = std::move(world), services = std::move(services)] { return save_through(world, services); };
}

void persist_progress(ControlState& world, const std::string& run_id, const StreamAccumulator& acc) {
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    ExternalAgentRun* it = runs.find(run_id);
    if (!it) return;
    it->output = output_of(acc);
    if (acc.session_id) {
      if (!it->metadata.is_object()) it->metadata = Json::object();
      json::set_member(it->metadata, "sessionId", *acc.session_id);
    }
  });
}

namespace {

// The session's folder, opened; refused when the host rule no longer lets the run's workspace use
// the folder it now is. Reads file metadata: brief, and before the program starts.
Result<std::shared_ptr<const FileDescriptor>> open_session_folder(const ControlState& world,
                                                                  const SessionRequest& request) {
  Result<OpenedFolder> opened = fail("no folder");
  if (request.cwd_dir) {
    auto now = descriptor_path(request.cwd_dir->get());
    if (!now) return fail("The run folder {} is gone", request.cwd);
    opened = OpenedFolder{request.cwd_dir, std::move(*now)};
  } else {
    const std::filesystem::path wanted =
        request.cwd.empty() ? std::filesystem::current_path() : std::filesystem::path(request.cwd);
    opened = open_folder(wanted);
    if (!opened)
      return fail("The run folder {} cannot be opened: {}", wanted.string(), opened.error().joined());
  }
  if (!world.host_rule) return std::move(opened->fd);
  std::string workspace = request.workspace_id;
  if (workspace.empty()) {
    workspace = config::kOperatorWorkspace;
    if (auto run = world.external_agent_runs.find_copy(request.run_id); run && !run->workspaceId.empty()) {
      workspace = run->workspaceId;
    }
  }
  const policy::HostGate gate(*world.host_rule);
  if (auto refused = gate.refuse_host(workspace)) return fail("{}", refused->reason);
  auto judged = gate.run_folder(workspace, opened->path.string());
  if (!judged) return fail("The run folder is now {}: {}", opened->path.string(), judged.error().reason);
  return std::move(opened->fd);
}

}  // namespace

boost::asio::awaitable<SessionOutcome> run_claude_session(ControlState& world, SessionRequest request,
                                                          std::chrono::milliseconds min_idle) {
  auto program = tools::coding_agent::locate_program("claude");
  if (!program)
    co_return failed(
        "The `claude` CLI was not found on PATH. Install it, or check Settings \u2192 Coding agents.");

  const auto idle = std::max<std::chrono::milliseconds>(
      std::chrono::seconds(std::min<uint64_t>(request.idle_timeout_secs, 365ull * 86400)), min_idle);
  auto stop = std::make_shared<std::stop_source>();
  auto acc = std::make_shared<StreamAccumulator>();
  auto last_progress =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());

  auto permission = session_permission_args(request.permission_mode, world.claude_root_permissions,
                                            tools::coding_agent::running_as_root());
  if (!permission) {
    // Not started: the program would refuse, and so would every retry.
    SessionOutcome o = failed(permission.error().joined());
    o.not_retryable = true;
    co_return o;
  }

  // The folder is opened once and judged as what it is now: a part of its path turned into a link
  // since it was chosen changes nothing, as the program starts in the opened folder.
  auto folder = open_session_folder(world, request);
  if (!folder) {
    SessionOutcome o = failed(folder.error().joined());
    o.not_retryable = true;
    co_return o;
  }
  // Known to the evidence of any other run in the same folder for as long as the program works there.
  const evidence::FolderUse folder_use = evidence::FolderUse::enter(**folder, request.run_id);

  // The session's id is in the record, and the record on disk, before the program can do anything:
  // the program reports its id only just before it first asks the model, and a save started then
  // may still be waiting behind others when the gateway dies.
  if (blank_text(request.resume_session_id)) request.resume_session_id.reset();
  if (request.resume_session_id || !request.keep_session) {
    request.session_id.reset();
  } else if (blank_text(request.session_id)) {
    request.session_id = new_uuid();
  }
  auto known = std::make_shared<std::optional<std::string>>(
      request.resume_session_id ? request.resume_session_id : request.session_id);
  const bool id_to_save = *known && record_session_id(world, request.run_id, **known) && request.save_world;
  std::function<boost::asio::awaitable<void>()> save = request.save_world;
  const auto executor = co_await boost::asio::this_coro::executor;

  ProcessOptions options;
  options.program = program->string();
  options.args = build_session_args(request, *permission);
  options.stdin_bytes = std::move(request.prompt);
  options.cwd = request.cwd;
  options.cwd_dir = std::move(*folder);
  // The program's own key and settings pass; the gateway's secrets do not.
  options.env = tools::coding_agent::program_environment("claude");
  // Lets the next start find the program, and end it, should this process die without doing so.
  options.env->push_back(std::string(kAgentRunVariable) + "=" + request.run_id);
  options.idle_timeout = idle;
  options.stop = stop->get_token();
  options.capture_limit = kStreamCapture;
  options.sealed.emplace();
  // A browser run's server (this program again, started by claude) reads its configuration and
  // writes its profile and artifacts in the data folder: those alone are bound in.
  if (request.mcp_config_path && !is_blank_unicode(*request.mcp_config_path)) {
    options.sealed->paths.emplace_back(*request.mcp_config_path);
    for (auto& folder : task_executor::browser_run_folders(request.run_id))
      options.sealed->paths.push_back(std::move(folder));
  }
  options.on_stdout_line = [&world, acc, stop, last_progress, known, run_id = request.run_id, save,
                            executor](std::string_view line) {
    // A stop request wins over output already waiting.
    if (stop->stop_requested()) return;
    acc->ingest(line);
    if (acc->session_id && acc->session_id != *known) {
      // An id other than the one on record goes into the record at once, not with the next progress
      // copy: the program may then be silent for minutes, and a restart meanwhile resumes only the id
      // on disk.
      *known = acc->session_id;
      persist_progress(world, run_id, *acc);
      *last_progress = std::chrono::steady_clock::now();
      if (save) boost::asio::co_spawn(executor, save(), boost::asio::detached);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - *last_progress >= kProgressEvery) {
      persist_progress(world, run_id, *acc);
      *last_progress = now;
    }
  };

  std::optional<Result<ProcessResult>> ran;
  {
    const uint64_t number = world.agent_processes.add(request.run_id, [stop] {
      stop->request_stop();
      return true;
    });
    Registration registered{world.agent_processes, request.run_id, number};
    if (id_to_save) co_await save();
    // Stopped while the record was saved: the program is not started at all.
    if (stop->stop_requested()) {
      SessionOutcome o;
      o.status = "cancelled";
      o.error = std::string(kStoppedError);
      co_return o;
    }
    ran = co_await run_process(std::move(options));
  }
  persist_progress(world, request.run_id, *acc);

  if (!*ran) {
    SessionOutcome o = failed(fmt::format("Failed to start `claude`: {}", ran->error().joined()));
    co_return o;
  }
  const ProcessResult& result = **ran;
  SessionOutcome o;
  o.output = output_of(*acc);
  o.rate_limited = acc->hit_rate_limit();
  o.session_not_found = request.resume_session_id && acc->startup_failure == kResumeTargetNotFound;
  o.session_id = acc->session_id;
  o.num_turns = acc->num_turns;
  o.cost_usd = acc->total_cost_usd;
  o.rate_limit_resets_at = acc->resets_at;
  if (result.end == ProcessEnd::Cancelled) {
    o.status = "cancelled";
    o.error = std::string(kStoppedError);
  } else if (result.end == ProcessEnd::IdleTimedOut) {
    o.status = "failed";
    o.error = fmt::format("No activity for {}s; the run was stopped. Partial output kept.",
                          std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  } else if (o.rate_limited) {
    o.status = "rate_limited";
    o.error = acc->resets_at ? "Claude usage window is spent; work resumes automatically when it resets."
                             : "Claude usage window is spent; will retry shortly.";
  } else if (o.session_not_found) {
    o.status = "failed";
    o.error = std::string(kSessionNotFoundError);
  } else if (acc->is_error) {
    o.status = "failed";
    o.error = acc->error;
  } else if (!result.success()) {
    o.status = "failed";
    const std::string_view err = trim_unicode(result.err);
    o.error = err.empty() ? fmt::format("`claude` exited with {}.", result.status_text()) : std::string(err);
  } else {
    o.status = "completed";
  }
  co_return o;
}

}  // namespace qv::gateway
