// The definition-of-done verdict over a mission's tasks and the final report built on it.

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/missions/dod.hpp"
#include "gateway/src/missions/mission_report.hpp"

namespace qv::gateway {
namespace {

// Builds a task with just the fields that the verdict and the report are tested on; the title
// doubles as the id.
Task task(std::string title, TaskStatus status, std::optional<TaskOutcome> outcome = std::nullopt,
          bool approval = false) {
  Task t;
  // The id must be copied first, since the next line moves the title away.
  t.id = title;
  t.title = std::move(title);
  t.status = status;
  t.outcome = outcome;
  t.requires_human_approval = approval;
  return t;
}

// Numbering starts at t0 on each call, so joined lists repeat ids. The totals expected below count
// every entry, not distinct ids.
std::vector<Task> many(size_t n, TaskStatus status) {
  std::vector<Task> out;
  for (size_t i = 0; i < n; ++i) out.push_back(task("t" + std::to_string(i), status));
  return out;
}

// Lets a case join groups of tasks in one expression. The left list is taken by value, so it is a
// copy that grows and is returned.
std::vector<Task> operator+(std::vector<Task> a, const std::vector<Task>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One mission with its tasks and the expected verdict. The reason is compared word for word, so
// its counts are checked as well.
struct DodCase {
  const char* name;
  MissionStatus mission_status;
  std::vector<Task> tasks;
  DodStatus status;
  std::string reason;
};

class DodTest : public ::testing::TestWithParam<DodCase> {};

// Only the mission's status is set, so the verdict has to come from that and the tasks.
TEST_P(DodTest, Verdict) {
  Mission m;
  m.status = GetParam().mission_status;
  const auto a = assess_dod(m, GetParam().tasks);
  EXPECT_EQ(a.status, GetParam().status);
  EXPECT_EQ(a.reason, GetParam().reason);
}

// An empty task list wins over the user input flag. After that a failed task, an open task
// awaiting approval or the flag blocks the mission, and the reason joins whichever apply in that
// order. Two failed tasks with one queued for approval are therefore blocked, not in progress.
// Cancelled tasks count towards the total without holding it back: two completed and one cancelled
// read as "All 3". A mission already marked completed is still blocked by a failed task.
INSTANTIATE_TEST_SUITE_P(
    Missions, DodTest,
    ::testing::Values(
        DodCase{"no_tasks_even_flagged",
                MissionStatus::UserInputNeeded,
                {},
                DodStatus::NotStarted,
                "No tasks yet \u2014 the mission has not been broken down into work."},
        DodCase{"one_failed", MissionStatus::Active,
                many(10, TaskStatus::Completed) + many(1, TaskStatus::Failed), DodStatus::Blocked,
                "Needs attention: 1 failed task(s)."},
        DodCase{
            "all_three_parts", MissionStatus::UserInputNeeded,
            many(2, TaskStatus::Failed) + std::vector<Task>{task("a", TaskStatus::Queued, {}, true)},
            DodStatus::Blocked,
            "Needs attention: 2 failed task(s), 1 task(s) awaiting approval, the mission is flagged for user "
            "input."},
        DodCase{"approval_only_counts_open", MissionStatus::Active,
                std::vector<Task>{task("a", TaskStatus::Completed, {}, true)}, DodStatus::Met,
                "All 1 task(s) complete and verified \u2014 the mission's work is done."},
        DodCase{"in_progress", MissionStatus::Active,
                many(3, TaskStatus::Completed) + many(2, TaskStatus::Queued), DodStatus::InProgress,
                "3 of 5 task(s) complete, 2 still open."},
        DodCase{"needs_review", MissionStatus::Active,
                many(3, TaskStatus::Completed) +
                    std::vector<Task>{task("r", TaskStatus::Completed, TaskOutcome::NeedsReview)},
                DodStatus::NeedsReview, "All 4 task(s) complete, but 1 output(s) were flagged for review."},
        DodCase{"cancelled_counts_in_total", MissionStatus::Active,
                many(2, TaskStatus::Completed) + many(1, TaskStatus::Cancelled), DodStatus::Met,
                "All 3 task(s) complete and verified \u2014 the mission's work is done."},
        DodCase{"only_cancelled", MissionStatus::Active, many(3, TaskStatus::Cancelled), DodStatus::Met,
                "All 3 task(s) complete and verified \u2014 the mission's work is done."},
        DodCase{"completed_mission_with_failure", MissionStatus::Completed, many(1, TaskStatus::Failed),
                DodStatus::Blocked, "Needs attention: 1 failed task(s)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DodTest, JsonForm) {
  Mission m;
  const auto a = assess_dod(m, many(1, TaskStatus::Queued));
  // The text is compared as a whole, which pins the key names, their order and the snake case of
  // the status; counts of zero are written out too.
  EXPECT_EQ(
      json::to_json(a),
      "{\"status\":\"in_progress\",\"reason\":\"0 of 1 task(s) complete, 1 still open.\",\"totalTasks\":1,"
      "\"completed\":0,\"open\":1,\"failed\":0,\"needsReview\":0,\"pendingApproval\":0}");
}

// A goal of spaces alone is reported as not recorded, and the title is trimmed. Every section
// appears even when empty, with a count of 0 and "(none)", so the layout stays the same for any
// mission.
TEST(MissionReportTest, EmptyMission) {
  Mission m;
  m.title = "  Launch  ";
  m.goal = "   ";
  EXPECT_EQ(
      build_mission_report(m, {}, {}),
      "# Mission Report \u2014 Launch\n\n"
      "**Goal:** (no goal recorded)\n\n"
      "**Definition of Done:** `not_started` \u2014 No tasks yet \u2014 the mission has not been broken down "
      "into work.\n\n"
      "## Completed tasks (0)\n\n- (none)\n\n"
      "## Needs review (0)\n\n- (none)\n\n"
      "## Failed tasks (0)\n\n- (none)\n\n"
      "## Cancelled tasks (0)\n\n- (none)\n\n"
      "## Verifications (0)\n\n- (none)\n\n"
      "## Open questions\n\n- (none)\n\n"
      "## Next recommended action\n\nBreak the goal into concrete tasks to get started.\n");
}

TEST(MissionReportTest, SectionsQuestionsAndAction) {
  Mission m;
  m.title = "M";
  m.goal = "G";
  // One task per outcome, with two failures so that the count shows. The completed task flagged
  // for review is listed under review and not among the completed, which is why that section
  // counts 1. Only "c" asks for approval, and being cancelled does not keep the approval question
  // out of the report.
  std::vector<Task> tasks = {task(" done ", TaskStatus::Completed),
                             task("rev", TaskStatus::Completed, TaskOutcome::NeedsReview),
                             task("f1", TaskStatus::Failed),
                             task("f2", TaskStatus::Failed),
                             task("c", TaskStatus::Cancelled, {}, true),
                             task("open", TaskStatus::Queued)};
  VerificationRun shell;
  shell.kind = "shell";
  shell.status = "passed";
  shell.command = "  make test ";
  // With no command set, the verification still gets its line, ending in an empty pair of
  // backticks.
  VerificationRun bare;
  bare.kind = "browser";
  bare.status = "failed";
  const std::string report = build_mission_report(m, tasks, {shell, bare});
  // Each part is searched for separately, and a miss prints the whole report so that the
  // difference can be seen. The last part shows that failures decide the recommended action even
  // though an output also awaits review.
  for (const char* part :
       {"## Completed tasks (1)\n\n- done\n\n", "## Needs review (1)\n\n- rev\n\n",
        "## Failed tasks (2)\n\n- f1\n- f2\n\n", "## Cancelled tasks (1)\n\n- c\n\n",
        "## Verifications (2)\n\n- [passed] shell \u2014 `make test`\n- [failed] browser \u2014 ``\n\n",
        "## Open questions\n\n- 2 task(s) failed \u2014 decide whether to retry, fix, or drop them.\n"
        "- 1 output(s) flagged for review \u2014 confirm or send back.\n"
        "- Some work is awaiting your approval.\n\n",
        "Resolve the blockers above (failed tasks / approvals), then resume the mission.\n"})
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n---\n" << report;
  // A queued task has no section of its own, so its title must not turn up as a list entry.
  EXPECT_EQ(report.find("- open\n"), std::string::npos);
}

// With nothing failed, open or awaiting approval, the flagged output alone decides the recommended
// action.
TEST(MissionReportTest, NeedsReviewAction) {
  Mission m;
  const std::string report =
      build_mission_report(m, {task("r", TaskStatus::Completed, TaskOutcome::NeedsReview)}, {});
  EXPECT_NE(report.find("Review the flagged outputs; the mission can complete once cleared.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::gateway
