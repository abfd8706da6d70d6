#pragma once
// Repair of the work a restart interrupted, and the watchdog for tasks that hang.

#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

// Start-up recovery of runs the previous process left "running" or "queued": a "claude" run that
// reported a session becomes "interrupted" (to be resumed) and its task is marked `resumePending`;
// every other one becomes "stale" and its task fails.
void mark_orphaned_external_agent_runs_stale(ControlState& world, const Clock& clock = *system_clock());

}  // namespace qv::gateway
