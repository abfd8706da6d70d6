#pragma once
// A mission's final report as markdown: its goal, the definition-of-done verdict, the tasks by how
// they ended, the verifications run, what still needs the user and what to do next.

#include <string>
#include <vector>

#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/task.hpp"
#include "gateway/src/state/verification_run.hpp"

namespace qv::gateway {

// `tasks` and `runs` are the mission's own, in the world's order. Open tasks show only through the
// verdict's reason.
std::string build_mission_report(const Mission& mission, const std::vector<Task>& tasks,
                                 const std::vector<VerificationRun>& runs);

// One "- <title>" line per task (titles trimmed), or "- (none)" for an empty list.
std::string bullet_titles(const std::vector<const Task*>& tasks);

}  // namespace qv::gateway
