#pragma once
// The in-memory world. Each collection sits behind its own lock: writers find an item by id under
// the write lock and change it in place, readers copy what they need under the read lock.

#include <vector>

#include "common/guarded.hpp"
#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/state/external_agent_run.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/task.hpp"
#include "gateway/src/state/verification_run.hpp"

namespace qv::gateway {

// The persisted form of the world: pretty in the snapshot file, compact in the snapshot record.
struct ControlStateSnapshot {
  std::vector<Task> tasks;
  std::vector<Mission> missions;
  std::vector<VerificationRun> verifications;
  std::vector<ExternalAgentRun> external_agent_runs;
};

class ControlState {
 public:
  ControlState() = default;
  explicit ControlState(ControlStateSnapshot snapshot);

  Guarded<std::vector<Task>> tasks;
  Guarded<std::vector<Mission>> missions;
  Guarded<std::vector<VerificationRun>> verifications;
  Guarded<std::vector<ExternalAgentRun>> external_agent_runs;

  // A consistent copy of every collection, each taken under its own read lock.
  ControlStateSnapshot snapshot() const;

  // Start-up recovery of runs the previous process left "running" or "queued": a "claude" run that
  // reported a session becomes "interrupted" (to be resumed) and its task is marked `resumePending`;
  // every other one becomes "stale" and its task fails.
  void mark_orphaned_external_agent_runs_stale(const Clock& clock = *system_clock());
};

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::ControlStateSnapshot> {
  using T = qv::gateway::ControlStateSnapshot;
  static constexpr std::string_view name = "ControlStateSnapshot";
  static constexpr auto fields =
      std::make_tuple(defaulted("tasks", &T::tasks), defaulted("missions", &T::missions),
                      defaulted("verifications", &T::verifications),
                      defaulted("external_agent_runs", &T::external_agent_runs));
};
