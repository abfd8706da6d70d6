/*
 * Turns a mission, its tasks and its verification runs into one markdown string. A single pass
 * sorts the tasks into lists by how they ended; those lists then feed both the task sections and
 * the open questions. The verdict from assess_dod supplies the status line near the top and also
 * picks the closing advice, so the two cannot disagree. Sections are appended in reading order,
 * and their lists share one bullet format.
 */
#include "gateway/src/missions/mission_report.hpp"

#include <fmt/format.h>

#include "common/json/record.hpp"
#include "common/unicode.hpp"
#include "gateway/src/missions/dod.hpp"

namespace qv::gateway {

namespace {

// Every result ends in a newline, the placeholder included. The section templates add one more,
// which makes the blank line before the next heading.
std::string bullet_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return "- (none)\n";
  std::string out;
  for (const auto& line : lines) out += fmt::format("- {}\n", line);
  return out;
}

// Met leaves the switch for the shared return below, so a status added later needs its own case or
// it will read as complete.
std::string_view next_action(DodStatus status) {
  switch (status) {
    case DodStatus::NotStarted:
      return "Break the goal into concrete tasks to get started.";
    case DodStatus::InProgress:
      return "Let the loop keep executing the open tasks.";
    case DodStatus::Blocked:
      return "Resolve the blockers above (failed tasks / approvals), then resume the mission.";
    case DodStatus::NeedsReview:
      return "Review the flagged outputs; the mission can complete once cleared.";
    case DodStatus::Met:
      break;
  }
  return "Mission complete \u2014 no further action needed.";
}

}  // namespace

// The pointers are borrowed and dereferenced unchecked, so none may be null.
std::string bullet_titles(const std::vector<const Task*>& tasks) {
  std::vector<std::string> titles;
  titles.reserve(tasks.size());
  for (const Task* t : tasks) titles.emplace_back(trim_unicode(t->title));
  return bullet_lines(titles);
}

std::string build_mission_report(const Mission& mission, const std::vector<Task>& tasks,
                                 const std::vector<VerificationRun>& runs) {
  const DodAssessment dod = assess_dod(mission, tasks);
  // These point into `tasks`, which must stay unchanged while they are in use. Each list keeps the
  // order of `tasks`.
  std::vector<const Task*> completed, review, failed, cancelled;
  bool awaiting_approval = false;
  for (const auto& t : tasks) {
    // The outcome matters only for completed tasks: three of them, one with NeedsReview, count as
    // 2 completed and 1 for review. An open task matches no branch and is not listed.
    if (t.status == TaskStatus::Completed)
      (t.outcome == TaskOutcome::NeedsReview ? review : completed).push_back(&t);
    else if (t.status == TaskStatus::Failed)
      failed.push_back(&t);
    else if (t.status == TaskStatus::Cancelled)
      cancelled.push_back(&t);
    if (t.requires_human_approval && t.status != TaskStatus::Completed) awaiting_approval = true;
  }

  std::vector<std::string> checks;
  for (const auto& run : runs) {
    // The command wins when a run has both, and a run with neither prints an empty pair of
    // backticks.
    std::string_view what = run.command ? trim_unicode(*run.command) : run.url ? trim_unicode(*run.url) : "";
    checks.push_back(fmt::format("[{}] {} \u2014 `{}`", run.status, run.kind, what));
  }
  std::vector<std::string> questions;
  if (!failed.empty())
    questions.push_back(
        fmt::format("{} task(s) failed \u2014 decide whether to retry, fix, or drop them.", failed.size()));
  if (!review.empty())
    questions.push_back(
        fmt::format("{} output(s) flagged for review \u2014 confirm or send back.", review.size()));
  if (awaiting_approval) questions.emplace_back("Some work is awaiting your approval.");

  // Trimmed before the emptiness test, so a goal of only whitespace also gets the placeholder.
  const std::string_view goal = trim_unicode(mission.goal);
  std::string out = fmt::format("# Mission Report \u2014 {}\n\n", trim_unicode(mission.title));
  out += fmt::format("**Goal:** {}\n\n", goal.empty() ? std::string_view("(no goal recorded)") : goal);
  out += fmt::format("**Definition of Done:** `{}` \u2014 {}\n\n", json::to_wire(dod.status), dod.reason);
  out += fmt::format("## Completed tasks ({})\n\n{}\n", completed.size(), bullet_titles(completed));
  out += fmt::format("## Needs review ({})\n\n{}\n", review.size(), bullet_titles(review));
  out += fmt::format("## Failed tasks ({})\n\n{}\n", failed.size(), bullet_titles(failed));
  out += fmt::format("## Cancelled tasks ({})\n\n{}\n", cancelled.size(), bullet_titles(cancelled));
  // The count can come from `runs` because the loop above adds exactly one line per run.
  out += fmt::format("## Verifications ({})\n\n{}\n", runs.size(), bullet_lines(checks));
  out += fmt::format("## Open questions\n\n{}\n", bullet_lines(questions));
  out += fmt::format("## Next recommended action\n\n{}\n", next_action(dod.status));
  return out;
}

}  // namespace qv::gateway
