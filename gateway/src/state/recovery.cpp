/*
 * Settles the external agent runs that were running or queued at the restart, then carries the
 * outcome to their tasks. The pass over the runs collects run ids in two sets, and the pass over
 * the tasks matches each task's external_id against them, so the runs must be written first.
 */
#include "gateway/src/state/recovery.hpp"

#include <string>
#include <unordered_set>

namespace qv::gateway {

namespace {

// Needs a non-empty string under sessionId; the type is tested before get_ref, which throws on a
// mismatch.
bool has_resumable_session(const ExternalAgentRun& run) {
  if (run.provider != "claude" || !run.metadata.is_object()) return false;
  auto it = run.metadata.find("sessionId");
  return it != run.metadata.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

void mark_orphaned_external_agent_runs_stale(ControlState& world, const Clock& clock) {
  const std::string now = now_rfc3339(clock);
  std::unordered_set<std::string> stale_ids;
  std::unordered_set<std::string> interrupted_ids;
  // Runs first, then tasks, one lock at a time.
  world.external_agent_runs.write([&](std::vector<ExternalAgentRun>& runs) {
    for (auto& run : runs) {
      if (run.status != "running" && run.status != "queued") continue;
      if (has_resumable_session(run)) {
        // No completedAt here, as the run is to go on; being neither running nor queued now, it is
        // passed over if this function runs again.
        run.status = "interrupted";
        run.error = "Gateway restarted mid-run; this session will be resumed.";
        interrupted_ids.insert(run.id);
      } else {
        run.status = "stale";
        run.error = "Gateway restarted before this external agent run completed.";
        run.completedAt = now;
        stale_ids.insert(run.id);
      }
    }
  });
  if (stale_ids.empty() && interrupted_ids.empty()) return;
  world.tasks.write([&](std::vector<Task>& list) {
    for (auto& task : list) {
      if (!task.external_id) continue;
      if (stale_ids.count(*task.external_id)) {
        set_task_status(task, TaskStatus::Failed, clock);
        task.result = "External agent run became stale because the gateway restarted before completion.";
      } else if (interrupted_ids.count(*task.external_id)) {
        task_meta_set_str(task, "resumePending", "true");
      }
    }
  });
}

}  // namespace qv::gateway
