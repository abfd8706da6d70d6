/*
 * Turns a mission's tasks into one verdict by a single counting pass and then a ladder of tests in
 * which the first match wins. Outputs flagged for review decide the verdict only once nothing is
 * failed, awaiting approval, flagged on the mission or open.
 */
#include "gateway/src/missions/dod.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qv::gateway {

DodAssessment assess_dod(const Mission& mission, const std::vector<Task>& tasks) {
  DodAssessment a;
  // Returned before the mission's status is read, so a blocked mission without tasks is still
  // NotStarted.
  if (tasks.empty()) {
    a.reason = "No tasks yet \u2014 the mission has not been broken down into work.";
    return a;
  }
  a.total_tasks = tasks.size();
  for (const auto& t : tasks) {
    if (is_open(t.status)) {
      ++a.open;
      if (t.requires_human_approval) ++a.pending_approval;
    } else if (t.status == TaskStatus::Completed) {
      ++a.completed;
      if (t.outcome == TaskOutcome::NeedsReview) ++a.needs_review;
    } else if (t.status == TaskStatus::Failed) {
      ++a.failed;
    }
  }
  const bool flagged =
      mission.status == MissionStatus::Blocked || mission.status == MissionStatus::UserInputNeeded;
  // One failed, one completed and one open task awaiting approval give Blocked with "Needs
  // attention: 1 failed task(s), 1 task(s) awaiting approval."; the open task is not reported as
  // work in progress.
  if (a.failed > 0 || a.pending_approval > 0 || flagged) {
    std::vector<std::string> parts;
    if (a.failed > 0) parts.push_back(fmt::format("{} failed task(s)", a.failed));
    if (a.pending_approval > 0)
      parts.push_back(fmt::format("{} task(s) awaiting approval", a.pending_approval));
    if (flagged) parts.emplace_back("the mission is flagged for user input");
    a.status = DodStatus::Blocked;
    a.reason = fmt::format("Needs attention: {}.", fmt::join(parts, ", "));
  } else if (a.open > 0) {
    a.status = DodStatus::InProgress;
    a.reason = fmt::format("{} of {} task(s) complete, {} still open.", a.completed, a.total_tasks, a.open);
  } else if (a.needs_review > 0) {
    a.status = DodStatus::NeedsReview;
    a.reason = fmt::format("All {} task(s) complete, but {} output(s) were flagged for review.",
                           a.total_tasks, a.needs_review);
  } else {
    a.status = DodStatus::Met;
    a.reason =
        fmt::format("All {} task(s) complete and verified \u2014 the mission's work is done.", a.total_tasks);
  }
  return a;
}

}  // namespace qv::gateway
