#include "gateway/src/engine/run_recovery.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/process.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/engine/entity_agent_runs.hpp"
#include "gateway/src/engine/mission_engine.hpp"
#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/task.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& recovery_log() {
  static const auto log = qv::logger("quorvessan_world::agent_sessions");
  return log;
}

constexpr uint64_t kResumeIdleSecs = 1800;

const std::string* metadata_string(const Json& metadata, const char* key) {
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

bool interrupted_claude(const ExternalAgentRun& run) {
  return run.status == "interrupted" && run.provider == "claude";
}

bool from_task_executor(const ExternalAgentRun& run) {
  const std::string* source = metadata_string(run.metadata, "source");
  return source && *source == "task-executor";
}

// The session id a resume can continue: a string with something in it. An id of only blanks would
// make the program start a fresh session, running the task a second time beside its release.
std::optional<std::string> resumable_session(const ExternalAgentRun& run) {
  const std::string* session = metadata_string(run.metadata, "sessionId");
  if (!session || is_blank(*session)) return std::nullopt;
  return *session;
}

// Why a run has no session a resume could continue, for the log.
std::string_view missing_session(const ExternalAgentRun& run) {
  const auto it = run.metadata.is_object() ? run.metadata.find("sessionId") : run.metadata.end();
  if (!run.metadata.is_object() || it == run.metadata.end() || it->is_null())
    return "no session id on record";
  if (!it->is_string()) return "the session id on record is no text";
  return "the session id on record is blank";
}

// Cut off by the restart: nothing of this process runs it, and its record does not say how it ended.
bool cut_off(const ExternalAgentRun& run) {
  return run.status == "running" || run.status == "queued" || run.status == "interrupted";
}

// A mission beat's record carries its beat number and no source.
bool is_beat_run(const ExternalAgentRun& run, const Task* task) {
  if (metadata_string(run.metadata, "source")) return false;
  return (run.metadata.is_object() && run.metadata.contains("beat")) ||
         (task && task->task_kind == kEngineTaskKind);
}

constexpr std::string_view kOrphanedRunError = "Gateway restarted before this external agent run completed.";
constexpr std::string_view kBeatHandedOnError =
    "Gateway restarted mid-beat; the next beat continues its session.";

struct PendingResume {
  std::string run_id;
  std::string session_id;
  std::string prompt;
  std::string cwd;
  std::optional<std::string> task_id;
  PermissionMode permission_mode = PermissionMode::SkipPermissions;
  // The task an entity's own run works for: the resumed session's ending settles it as the run's
  // first session would have.
  std::optional<std::string> entity_run_task_id;
  // The folder's state when the run first started, as its record keeps it.
  std::optional<RecordedStart> start;
};

asio::awaitable<void> resume_one(std::shared_ptr<ControlState> world,
                                 std::shared_ptr<const WorldServices> services, PendingResume pending,
                                 std::shared_ptr<const ResumeOptions> options) {
  // Given back when the job ends, however it ends.
  std::optional<BusyLease> lease;
  if (pending.task_id && options->lease_busy) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!(lease = options->lease_busy())) {
      timer.expires_after(options->claim_retry);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // An executor's run is judged against the folder's state at its first start, which its record keeps.
  evidence::FolderUse folder_use;
  std::shared_ptr<const FileDescriptor> folder;
  if (pending.task_id && pending.start && !pending.cwd.empty()) {
    if (auto opened = open_folder_exactly(pending.cwd)) {
      folder = std::move(*opened);
      folder_use = evidence::FolderUse::enter(*folder, pending.run_id);
    }
  }

  SessionRequest request;
  request.run_id = pending.run_id;
  request.prompt = std::string(kResumePreamble) + "\n\nThe original task was:\n" + pending.prompt;
  request.cwd = pending.cwd;
  request.resume_session_id = pending.session_id;
  request.idle_timeout_secs = kResumeIdleSecs;
  request.permission_mode = pending.permission_mode;
  request.save_world = save_world_through(world, services);
  SessionOutcome outcome = co_await run_claude_session(*world, std::move(request), options->min_idle);
  if (outcome.session_not_found) {
    // Nothing to continue and nothing done: the run ends as one released at start-up, its task
    // going by its retry rules; never a fresh session in its place, which would bypass them.
    outcome.error =
        std::string(kNotResumedPrefix) + outcome.error.value_or(std::string(kSessionNotFoundError));
    recovery_log()->info("could not resume a cut-off run run_id={} task_id={} reason={}", pending.run_id,
                         pending.task_id.value_or(pending.entity_run_task_id.value_or("-")), *outcome.error);
  }

  const std::string now = now_rfc3339(*options->clock);
  world->external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    ExternalAgentRun* run = runs.find(pending.run_id);
    if (!run) return;
    run->status = outcome.status;
    run->output = outcome.output;
    run->error = outcome.error;
    run->completedAt = now;
  });
  // The run's ending reaches the disk before its task is settled: a record still "running" beside a
  // settled task would be resumed once more by the next start.
  co_await write_world_through(*world, services_or_none(services));
  if (pending.task_id) {
    std::optional<evidence::EvidencePack> pack;
    std::optional<std::string> unverified;
    if (pending.start && !pending.start->baseline) {
      pack = evidence::EvidencePack{};  // no git work tree at its start: no file-level evidence to take
    } else if (folder && pending.start) {
      pack = co_await evidence::collect(folder, std::move(pending.start->baseline));
      if (folder_use.shared()) unverified = std::string(evidence::kSharedFolderReason);
    } else {
      unverified =
          "the run was resumed after a restart and nothing recorded its start, so its changes could not "
          "be checked";
    }
    folder_use = {};
    co_await apply_run_outcome_to_task(*world, services_or_none(services), *pending.task_id,
                                       std::move(outcome), std::move(pack), *options->clock,
                                       std::move(unverified));
  } else if (pending.entity_run_task_id) {
    const bool its_task = world->tasks.read([&](const std::vector<Task>& tasks) {
      auto it = std::find_if(tasks.begin(), tasks.end(),
                             [&](const Task& t) { return t.id == *pending.entity_run_task_id; });
      return it != tasks.end() && it->task_kind == "external-agent-run" &&
             it->external_id == pending.run_id && it->status == TaskStatus::InProgress;
    });
    if (its_task) {
      if (auto task = settle_entity_run_task(*world, *pending.entity_run_task_id, outcome.status,
                                             outcome.output, outcome.error)) {
        co_await keep_held_task(*world, services_or_none(services), *task);
      }
    }
  }
}

// The NUL-separated "NAME=value" entries of a /proc/<pid>/environ file.
std::vector<std::string> read_environ(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) out.push_back(entry);
  return out;
}

}  // namespace

size_t end_leftover_sessions(const std::string& home, const std::filesystem::path& proc) {
  if (home.empty()) return 0;
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgid(0);
  size_t ended = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    // Unreadable (another user's process) or gone: not ours to end.
    const auto env = read_environ(entry.path() / "environ");
    const auto run = env_value(env, kAgentRunVariable);
    if (!run || env_value(env, "HOME") != home) continue;
    const pid_t group = ::getpgid(pid);
    if (group > 0 && group != own_group) ::kill(-group, SIGKILL);
    ::kill(pid, SIGKILL);
    ++ended;
    recovery_log()->info("ended a coding-agent program left over from before the restart run_id={} pid={}",
                         *run, pid);
  }
  return ended;
}

CutOffRun cut_off_run_fate(const ExternalAgentRun& run, const Task* task) {
  const bool executor = from_task_executor(run);
  if (!executor && !is_beat_run(run, task)) return CutOffRun::Recover;
  // A task names its run while the run works for it (the run in flight, or the run it follows);
  // once its record and the run's disagree, the task's is the newer (it is written through at once),
  // and the run's ending is lost.
  const bool named = task && (meta_marker(*task, "activeRunId") == run.id || task->external_id == run.id);
  if (executor)
    return named && task->status == TaskStatus::InProgress ? CutOffRun::Recover : CutOffRun::Orphaned;
  return named && is_open(task->status) ? CutOffRun::NextBeat : CutOffRun::Orphaned;
}

size_t settle_runs_left_by_their_tasks(ControlState& world, const Clock& clock) {
  struct Seen {
    std::string run_id;
    std::string task_id;
    ExternalAgentRun run;
    CutOffRun fate = CutOffRun::Recover;
  };
  std::vector<Seen> seen;
  world.external_agent_runs.read([&](const std::vector<ExternalAgentRun>& runs) {
    for (const auto& run : runs) {
      if (!cut_off(run)) continue;
      seen.push_back({run.id, run.taskId.value_or(""), run, CutOffRun::Recover});
    }
  });
  if (seen.empty()) return 0;
  world.tasks.read([&](const std::vector<Task>& tasks) {
    std::unordered_map<std::string_view, const Task*> by_id;
    for (const auto& t : tasks) by_id.emplace(t.id, &t);
    for (auto& s : seen) {
      auto it = s.task_id.empty() ? by_id.end() : by_id.find(s.task_id);
      s.fate = cut_off_run_fate(s.run, it == by_id.end() ? nullptr : it->second);
    }
  });
  std::erase_if(seen, [](const Seen& s) { return s.fate == CutOffRun::Recover; });
  if (seen.empty()) return 0;

  const std::string now = now_rfc3339(clock);
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    runs.update_if([&](ExternalAgentRun& run) {
      auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.run_id == run.id; });
      if (it == seen.end()) return false;
      run.status = "stale";
      run.error = std::string(it->fate == CutOffRun::NextBeat ? kBeatHandedOnError : kOrphanedRunError);
      run.completedAt = now;
      return true;
    });
  });
  world.tasks.write([&](std::vector<Task>& tasks) {
    for (const auto& s : seen) {
      if (s.fate != CutOffRun::NextBeat) continue;
      auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == s.task_id; });
      if (it == tasks.end() || !it->metadata || !it->metadata->is_object()) continue;
      task_meta_set_str(*it, "activeRunId", "");
      if (auto session = resumable_session(s.run)) task_meta_set_str(*it, "claudeSessionId", *session);
    }
  });
  for (const auto& s : seen) {
    if (s.fate == CutOffRun::NextBeat) {
      recovery_log()->info("a cut-off beat goes on in the next beat run_id={} task_id={}", s.run_id,
                           s.task_id);
    } else {
      recovery_log()->info("closed a cut-off run its task no longer names run_id={} task_id={}", s.run_id,
                           s.task_id);
    }
  }
  return seen.size();
}

asio::awaitable<size_t> settle_tasks_of_ended_runs(ControlState& world, const WorldServices& services,
                                                   const Clock& clock) {
  struct Named {
    std::string task_id;
    std::string run_id;
  };
  std::vector<Named> named;
  world.tasks.read([&](const std::vector<Task>& tasks) {
    for (const auto& t : tasks) {
      if (t.status != TaskStatus::InProgress || t.task_kind == kEngineTaskKind) continue;
      if (auto run = meta_marker(t, "activeRunId")) named.push_back({t.id, std::move(*run)});
    }
  });
  if (named.empty()) co_return 0;

  struct Settle {
    Named named;
    SessionOutcome outcome;
    std::string cwd;
    std::optional<RecordedStart> start;
  };
  std::vector<Settle> settle;
  world.external_agent_runs.read([&](const std::vector<ExternalAgentRun>& runs) {
    for (auto& n : named) {
      auto it =
          std::find_if(runs.begin(), runs.end(), [&](const ExternalAgentRun& r) { return r.id == n.run_id; });
      // Still cut off: resumed or released below.
      if (it != runs.end() && cut_off(*it)) continue;
      Settle s;
      if (it == runs.end()) {
        s.outcome.status = "failed";
        s.outcome.error = std::string(kReleasedTaskError);
      } else {
        s.outcome.status = it->status;
        s.outcome.output = it->output;
        s.outcome.error = it->error;
        s.outcome.rate_limited = it->status == "rate_limited";
        s.cwd = it->cwd;
        s.start = recorded_start(*it);
      }
      s.named = std::move(n);
      settle.push_back(std::move(s));
    }
  });
  for (auto& [n, outcome, cwd, start] : settle) {
    // Judged as it would have been had the gateway stayed up: against the folder's state at the run's
    // start, which its record keeps. Without it nothing shows what the run did.
    std::optional<evidence::EvidencePack> pack;
    std::optional<std::string> unverified;
    std::shared_ptr<const FileDescriptor> folder;
    if (start && !cwd.empty()) {
      if (auto opened = open_folder_exactly(cwd)) folder = std::move(*opened);
    }
    if (start && !start->baseline) {
      pack = evidence::EvidencePack{};  // no git work tree at its start: no file-level evidence to take
    } else if (folder && start) {
      pack = co_await evidence::collect(folder, std::move(start->baseline));
    } else {
      unverified = std::string(kEndedWhileDownReason);
    }
    co_await apply_run_outcome_to_task(world, services, n.task_id, std::move(outcome), std::move(pack), clock,
                                       std::move(unverified));
    recovery_log()->info("settled a task whose run ended before the restart run_id={} task_id={}", n.run_id,
                         n.task_id);
  }
  co_return settle.size();
}

size_t end_leftover_sessions() {
  const size_t kept = end_abandoned_runs();
  if (kept > 0) {
    recovery_log()->info("ended the programs of runs left over from before the restart count={}", kept);
  }
  const char* home = std::getenv("HOME");
  return kept + end_leftover_sessions(home ? home : "", "/proc");
}

size_t resume_interrupted(std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services,
                          asio::any_io_executor executor, ResumeOptions options) {
  std::vector<PendingResume> pending;
  world->external_agent_runs.read([&](const std::vector<ExternalAgentRun>& runs) {
    for (const auto& run : runs) {
      if (!interrupted_claude(run)) continue;
      auto session = resumable_session(run);
      if (!session) continue;
      // A run another workspace started kept the program's own checks; so does its continuation.
      const bool operators = run.workspaceId.empty() || run.workspaceId == "default";
      const bool executor = from_task_executor(run);
      pending.push_back({run.id, std::move(*session), run.prompt, run.cwd,
                         executor ? run.taskId : std::nullopt,
                         operators ? PermissionMode::SkipPermissions : PermissionMode::AcceptEdits,
                         executor ? std::nullopt : run.taskId, recorded_start(run)});
    }
  });

  auto shared_options = std::make_shared<const ResumeOptions>(std::move(options));
  for (auto& p : pending) {
    world->external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
      if (ExternalAgentRun* run = runs.find(p.run_id)) {
        run->status = "running";
        run->error.reset();
      }
    });
    recovery_log()->info("resuming interrupted claude session run_id={}", p.run_id);
    asio::co_spawn(asio::make_strand(executor), resume_one(world, services, std::move(p), shared_options),
                   asio::detached);
  }
  if (!pending.empty())
    recovery_log()->info("startup recovery: resuming agent sessions count={}", pending.size());
  return pending.size();
}

namespace {

// Why the gate no longer lets the run's session go on here, if it does not. A run without a workspace
// is the operator's, as when it was started.
std::optional<std::string> gate_refusal(const policy::HostGate& gate, const ExternalAgentRun& run) {
  const std::string workspace =
      run.workspaceId.empty() ? std::string(config::kOperatorWorkspace) : run.workspaceId;
  if (auto refused = gate.refuse_host(workspace)) return std::move(refused->reason);
  if (run.cwd.empty()) return std::nullopt;
  auto folder = gate.run_folder(workspace, run.cwd);
  if (!folder) return std::move(folder.error().reason);
  return std::nullopt;
}

}  // namespace

asio::awaitable<size_t> release_unresumable_runs(ControlState& world, const WorldServices& services,
                                                 const policy::HostGate& gate, const Clock& clock) {
  struct Released {
    std::string run_id;
    std::optional<std::string> task_id;  // the executor's task
    std::string task_error;
    // For the log: the task the run names, whatever started it, and why the run is released.
    std::string named_task;
    std::string reason;
  };
  std::vector<Released> released;
  const std::string now = now_rfc3339(clock);
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    runs.update_if([&](ExternalAgentRun& run) {
      // A run of the executor still marked live was cut off by the restart before it could be
      // marked interrupted; the executor's retry rules, not a generic requeue, decide its task.
      const bool live = run.status == "running" || run.status == "queued";
      const bool cut_off = run.status == "interrupted" || (live && from_task_executor(run));
      if (run.provider != "claude" || !(cut_off || live)) return false;
      std::optional<std::string> refused;
      if (resumable_session(run)) {
        // A session to resume, whatever it was left as (a live-marked one is marked interrupted by
        // the recovery that follows, then resumed): judged here, before anything resumes it.
        refused = gate_refusal(gate, run);
        if (!refused) return false;
      } else if (!cut_off) {
        return false;  // a live run of another source without a session: the generic recovery's
      }
      // Whatever started it, nothing will ever continue this run: left "interrupted" it would hold
      // its task in progress for good.
      run.status = "failed";
      run.error = refused ? std::string(kNotResumedPrefix) + *refused : std::string(kReleasedRunError);
      run.completedAt = now;
      released.push_back(
          {run.id, from_task_executor(run) ? run.taskId : std::nullopt,
           refused ? *run.error : std::string(kReleasedTaskError), run.taskId.value_or("-"),
           refused ? "the host rule refuses it: " + *refused : std::string(missing_session(run))});
      return true;
    });
  });
  if (released.empty()) co_return 0;
  for (const auto& r : released) {
    recovery_log()->info("released a cut-off run that cannot be resumed run_id={} task_id={} reason={}",
                         r.run_id, r.named_task, r.reason);
  }

  world.tasks.write([&](std::vector<Task>& tasks) {
    for (auto& task : tasks) {
      if (!task.external_id || task.status != TaskStatus::InProgress) continue;
      auto it = std::find_if(released.begin(), released.end(),
                             [&](const Released& r) { return r.run_id == *task.external_id; });
      if (it == released.end()) continue;
      task.status = TaskStatus::Failed;
      task.progress = 0;
      task.result = it->task_error;
      task_meta_clear(task, "resumePending");
    }
  });

  size_t tasks_released = 0;
  for (auto& r : released) {
    if (!r.task_id) continue;
    SessionOutcome outcome;
    outcome.status = "failed";
    outcome.error = r.task_error;
    co_await apply_run_outcome_to_task(world, services, *r.task_id, std::move(outcome), std::nullopt, clock);
    ++tasks_released;
  }
  if (tasks_released != 0) {
    recovery_log()->info("released tasks whose runs could not be resumed count={}", tasks_released);
  }
  co_return released.size();
}

}  // namespace qv::gateway
