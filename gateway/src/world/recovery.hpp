#pragma once
// Repair of the work a restart interrupted, and the watchdog for tasks that hang.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Start-up recovery of runs the previous process left "running" or "queued": a "claude" run that
// reported a session becomes "interrupted" (to be resumed) and its task is marked `resumePending`;
// every other one becomes "stale" and its task fails. Task timestamps are left alone.
void mark_orphaned_external_agent_runs_stale(ControlState& world, const Clock& clock = *system_clock());

struct RecoveryCounts {
  uint32_t requeued = 0;
  uint32_t failed = 0;
};

// Runs `mark_orphaned_external_agent_runs_stale`, then counts one more attempt on every in-progress
// task (external-agent-run tasks and mission-engine tasks excepted) and requeues it while the count
// stays below `max_attempts`, else fails it; each is announced in the operator feed
// (`task_retry_scheduled`, `task_blocked`). A requeued or failed task loses the task executor's
// marks of a run in flight (`activeRunId`, `autoRunAttempted`). A task whose coding-agent session is
// about to be resumed is not requeued: it stays in progress for the resumed session, with the start
// it had. Never fails; the changed tasks reach their table through the periodic task sync.
boost::asio::awaitable<RecoveryCounts> recover_after_restart(ControlState& world,
                                                             const WorldServices& services,
                                                             uint32_t max_attempts,
                                                             const Clock& clock = *system_clock());

// Fails every in-progress task (external-agent-run tasks excepted) whose metadata `startedAt` lies
// at least `threshold_seconds` whole seconds before now: outcome needs_review, progress 100,
// assignment cleared. Returns copies of the changed tasks in list order; persisting and announcing
// them is the caller's.
std::vector<Task> detect_stuck_tasks(ControlState& world, int64_t threshold_seconds,
                                     const Clock& clock = *system_clock());

}  // namespace qv::gateway
