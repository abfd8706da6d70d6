#pragma once
// What start-up does with the coding-agent sessions a restart cut off: a session whose id is on
// record is continued with the program's resume option; a run with none cannot be continued and is
// failed, its task going back to the queue or to the user as after any failed run.
//
// Both run after the world's own restart recovery (recover_after_restart), resume first.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::policy {
class HostGate;
}  // namespace qv::gateway::policy

namespace qv::gateway {

// The continuation prompt's opening; the run's own prompt follows it.
inline constexpr std::string_view kResumePreamble =
    "You were interrupted mid-task because the host process restarted. Check the current state of the "
    "working directory first (what is already done?), then continue from there. Do not redo completed "
    "work.";
inline constexpr std::string_view kReleasedRunError =
    "the gateway restarted before this run had a session on record; it cannot be resumed";
inline constexpr std::string_view kReleasedTaskError = "interrupted by a gateway restart";
// Before the host gate's reason, for a run whose session the gate no longer lets run on this machine.
inline constexpr std::string_view kNotResumedPrefix = "not resumed after the gateway restarted: ";

// Ends, with SIGKILL, whatever a previous gateway process on this HOME started and left running when
// it died (its run record may never have reached the disk): a resumed session must not work beside
// its old self, nor a new run beside an old one. Each run's keeper ends its run itself when the
// gateway dies; what a keeper still keeps at start-up (one not done yet, or stopped) is killed here
// with the keeper, found beneath it whatever it did to its session or environment
// (end_abandoned_runs). Then, for a keeper that was killed itself, every process carrying the run
// marker with our HOME (what the coding-agent program started without clearing its environment):
// only one gateway runs on a HOME, so at start-up, before this process starts any, each of those is a
// leftover. Returns the number of processes ended.
size_t end_leftover_sessions();
// The marked programs of `home`, looking through `proc` (a /proc tree).
size_t end_leftover_sessions(const std::string& home, const std::filesystem::path& proc);

// Where a run the restart cut off (still "running", "queued" or "interrupted" on disk) stands with
// the task it worked for. `task` is the task the run names, null when it names none or the task is
// gone.
enum class CutOffRun {
  // Resumed when it has a session, else released: the ordinary recovery of a cut-off run.
  Recover,
  // A run of the task executor or a mission beat whose task no longer names it (by `activeRunId`
  // or `external_id`: finished, requeued, on another run) or is gone: what the task holds is newer
  // than the run's record, so the run is closed as stale and the task is left alone. Resuming it
  // would reopen finished work.
  Orphaned,
  // A mission beat its engine task still names: closed, its session handed to the engine task, so
  // that the engine's next beat continues that session. Resuming it here as well would put two
  // unattended sessions in one repository.
  NextBeat,
};
CutOffRun cut_off_run_fate(const ExternalAgentRun& run, const Task* task);

// Applies `cut_off_run_fate` to every cut-off run; runs to recover are left as they are. Start-up
// calls it first, before anything resumes, releases or requeues. Returns the number of runs closed.
size_t settle_runs_left_by_their_tasks(ControlState& world, const Clock& clock = *system_clock());

// A task of the task executor still in progress whose run is not cut off, because that run ended
// (its record reached the disk, the task's did not) or never reached the disk at all, is settled by
// the executor's own rules: with the run's recorded ending, or else as a failed run ("interrupted by
// a gateway restart": another attempt later, or blocked). Its bookkeeping is cleared either way, so
// the executor can pick it again. Start-up calls it after `settle_runs_left_by_their_tasks`.
// Returns the number of tasks settled.
boost::asio::awaitable<size_t> settle_tasks_of_ended_runs(ControlState& world, const WorldServices& services,
                                                          const Clock& clock = *system_clock());

struct ResumeOptions {
  // Takes the task executor's busy flag (TaskExecutorTicker::try_lease); none while the executor
  // runs something. A resumed session of the executor's own task takes it before it starts (trying
  // again every `claim_retry`) and holds it until the task is updated, on every way out, so the
  // executor never runs a second session beside it. Empty: nothing to respect.
  std::function<std::optional<BusyLease>()> lease_busy;
  std::chrono::milliseconds claim_retry{500};
  // The idle floor handed to the session runner (tests lower it).
  std::chrono::milliseconds min_idle = kMinSessionIdle;
  std::shared_ptr<const Clock> clock = system_clock();
};

// Continues every interrupted "claude" run whose session id is a non-blank string, each as its own
// job on `executor`, and returns how many it started without waiting for them. A blank id names no
// session: such a run is left to release_unresumable_runs. When a job ends, the run record takes
// the session's status, output and error, and a run of the task executor applies the outcome to
// its task. A session the program holds no conversation for (cut off before it wrote its first
// turn) ends its run failed, kNotResumedPrefix and why, as a release would: its task goes by its
// retry rules, and nothing is started in its place. `world` and `services` are kept alive by the jobs.
size_t resume_interrupted(std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services,
                          boost::asio::any_io_executor executor, ResumeOptions options = {});

// Fails every "claude" run without a usable (non-blank string) session id that a restart cut off:
// interrupted ones, and the task executor's runs still marked running or queued. A run of the task
// executor hands its task the failed outcome (another attempt later, or blocked); a task that
// follows the run by `external_id` and is still in progress fails with it. Only at start-up, before
// this process starts any session (a live run would be failed). Returns the number of runs released.
// A run that has a session is released the same way when the host gate refuses it now: its
// workspace may no longer use this machine, or its folder is no longer one the workspace may run in
// (the configuration changed while the gateway was down). Its error is kNotResumedPrefix and why.
// Each released run is logged with why it could not be resumed.
boost::asio::awaitable<size_t> release_unresumable_runs(ControlState& world, const WorldServices& services,
                                                        const policy::HostGate& gate,
                                                        const Clock& clock = *system_clock());

}  // namespace qv::gateway
