/*
 * Pins the text and recovery rules of the gateway's runs and tasks. Statuses and run records go
 * from JSON to values and back, so field order, defaults and refusals are compared literally. The
 * log test feeds captured output straight to the function that joins, trims and cuts it. The
 * recovery test builds a world from a snapshot, runs the restart pass under a fixed clock and
 * reads a second snapshot, because a run's provider and session decide what happens to its task.
 */
#include <gtest/gtest.h>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/external_agent_run.hpp"
#include "gateway/src/state/statuses.hpp"
#include "gateway/src/state/verification_run.hpp"
#include "gateway/src/world/recovery.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

TEST(Statuses, WireStringsAndGroups) {
  for (auto s : {TaskStatus::Backlog, TaskStatus::Queued, TaskStatus::InProgress, TaskStatus::Failed,
                 TaskStatus::Completed, TaskStatus::Cancelled}) {
    EXPECT_EQ(json::from_json<TaskStatus>(json::to_json(s)).value(), s);
  }
  // The JSON reader takes the exact kebab-case word: other case, an underscore, a missing hyphen,
  // a leading space, an array around the word, a number and null are each refused, not mapped to a
  // default.
  for (const char* refused : {R"("in_progress")", R"("In-Progress")", R"("inprogress")", R"("InProgress")",
                              R"(" in-progress")", R"("blocked")", R"(["queued"])", "1", "null"}) {
    EXPECT_FALSE(json::from_json<TaskStatus>(refused)) << refused;
  }
  EXPECT_FALSE(json::from_json<TaskOutcome>(R"("needs-review")"));
  EXPECT_FALSE(json::from_json<TaskOutcome>(R"("cancelled")"));
  EXPECT_FALSE(json::from_json<MissionStatus>(R"("user_input_needed")"));
  EXPECT_EQ(json::from_json<MissionStatus>(R"("user-input-needed")").value(), MissionStatus::UserInputNeeded);

  // These names drop the word break altogether, so they are not wire strings: "inprogress" is
  // among the words refused above.
  EXPECT_EQ(lower_enumerator_name(TaskStatus::InProgress), "inprogress");
  EXPECT_EQ(lower_enumerator_name(MissionStatus::UserInputNeeded), "userinputneeded");
  EXPECT_EQ(lower_enumerator_name(TaskOutcome::NeedsHumanApproval), "needshumanapproval");

  // Finished and refusing cancel are different groups: a failed task counts as finished but may
  // still be cancelled.
  EXPECT_TRUE(is_finished(TaskStatus::Failed));
  EXPECT_FALSE(refuses_cancel(TaskStatus::Failed));
  EXPECT_TRUE(refuses_cancel(TaskStatus::Completed) && refuses_cancel(TaskStatus::Cancelled));
  EXPECT_TRUE(refuses_cancel(MissionStatus::Completed) && !refuses_cancel(MissionStatus::Blocked));
  EXPECT_TRUE(is_waiting_on_user(MissionStatus::Blocked) &&
              is_waiting_on_user(MissionStatus::UserInputNeeded));
  // Indexed by the enumerator's numeric value, so reordering TaskOutcome or inserting into it
  // shifts the meaning of each entry here.
  const bool problems[] = {false, true, false, false, true, true, true};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(is_problem(static_cast<TaskOutcome>(i)), problems[i]) << i;
}

TEST(VerificationRunRecord, MinimalFormAndNulls) {
  // Null optionals read as absent and the snake_case key is an unknown one, ignored. Writing then
  // uses the record's own field order, leaves both nulls out and fills in empty logs and
  // artifacts.
  auto run = json::from_json<VerificationRun>(
      R"({"createdAt":"t","status":"queued","kind":"shell","workspaceId":"w","id":"v","exitCode":null,)"
      R"("entityId":null,"workspace_id":"ignored"})");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(
      json::to_json(*run),
      R"({"id":"v","workspaceId":"w","kind":"shell","status":"queued","logs":"","artifacts":[],"createdAt":"t"})");
  EXPECT_EQ(json::to_json_pretty(*run).find("\n  \"logs\": \"\",") != std::string::npos, true);

  struct Case {
    const char* text;
    const char* error;
  };
  // The first case shows that workspace_id does not stand in for workspaceId. The second lacks
  // both kind and createdAt, and kind is the one reported. 9223372036854775808 is one above the
  // largest signed 64-bit integer, so it fails as a value out of range and not as a wrong type.
  const Case cases[] = {
      {R"({"id":"v","workspace_id":"w","kind":"k","status":"s","createdAt":"t"})",
       "missing field `workspaceId`"},
      {R"({"id":"v","workspaceId":"w","status":"s"})", "missing field `kind`"},
      {R"({"id":"v","workspaceId":"w","kind":"k","status":"s","createdAt":"t","logs":null})",
       "logs: invalid type"},
      {R"({"id":"v","workspaceId":"w","kind":"k","status":"s","createdAt":"t","exitCode":1.5})", "exitCode"},
      {R"({"id":"v","workspaceId":"w","kind":"k","status":"s","createdAt":"t","exitCode":9223372036854775808})",
       "exitCode: invalid value"},
      {R"({"id":"v","id":"v","workspaceId":"w","kind":"k","status":"s","createdAt":"t"})",
       "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<VerificationRun>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  auto negative = json::from_json<VerificationRun>(
      R"({"id":"v","workspaceId":"w","kind":"k","status":"s","createdAt":"t","exitCode":-1})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->exitCode, -1);
}

TEST(VerificationRunLogs, CutAtLimitOnCharacterBoundary) {
  // A line break, an ellipsis character and the word. It is added after the cut, so a truncated
  // log is longer than kVerificationLogLimit by the marker's length.
  const std::string marker = "\n\xE2\x80\xA6 (truncated)";
  std::string exact(kVerificationLogLimit, 'a');
  EXPECT_EQ(shell_check_logs(exact, ""), exact);
  EXPECT_EQ(shell_check_logs(exact + "b", ""), exact + marker);

  // A two-byte character straddling the limit is dropped whole.
  std::string straddle(kVerificationLogLimit - 1, 'a');
  // The first byte of the letter would be the last one allowed and its second byte the first one
  // over. The text after the escape must not begin with a hex digit, which the compiler would read
  // as part of \xA9.
  straddle += "\xC3\xA9tail";
  EXPECT_EQ(shell_check_logs(straddle, ""), std::string(kVerificationLogLimit - 1, 'a') + marker);

  // Trailing white space goes from both streams, and the stderr heading appears only when both
  // have something left. A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(shell_check_logs("out  \n", "err\n"), "out\n--- stderr ---\nerr");
  EXPECT_EQ(shell_check_logs("  \n", "err\n"), "err");
  EXPECT_EQ(shell_check_logs("out", " \t\n"), "out");
  EXPECT_EQ(shell_check_logs("bad\xFF", ""), "bad\xEF\xBF\xBD");
}

// Holds just the required fields and must end in the closing brace: the tests below add fields by
// inserting at size() - 1, right before it.
constexpr const char* kRunRequired =
    R"({"id":"r","workspaceId":"w","entityId":"e","provider":"claude","prompt":"p","cwd":"/x","status":"running",)"
    R"("startedAt":"t"})";

TEST(ExternalAgentRunRecord, DefaultsAndNulls) {
  auto run = json::from_json<ExternalAgentRun>(kRunRequired);
  ASSERT_TRUE(run) << run.error().message();
  // Of the fields left out, output comes back as an empty string and metadata as an explicit null,
  // while taskId and error are not written.
  EXPECT_EQ(json::to_json(*run),
            R"({"id":"r","workspaceId":"w","entityId":"e","provider":"claude","prompt":"p","cwd":"/x",)"
            R"("status":"running","output":"","startedAt":"t","metadata":null})");
  // Output may be missing but not null; taskId below may be null, which reads as missing.
  std::string with_null_output = kRunRequired;
  with_null_output.insert(with_null_output.size() - 1, R"(,"output":null)");
  EXPECT_FALSE(json::from_json<ExternalAgentRun>(with_null_output));
  std::string with_extra = kRunRequired;
  with_extra.insert(with_extra.size() - 1, R"(,"taskId":null,"error":"","metadata":{"z":1,"a":2},"x":1)");
  auto extra = json::from_json<ExternalAgentRun>(with_extra);
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->taskId);
  EXPECT_EQ(extra->error, "");
  // An empty error is kept and written, unlike an absent one. Metadata keeps its key order, z
  // before a, and the unknown x is gone.
  EXPECT_NE(json::to_json(*extra).find(R"("error":"","startedAt":"t","metadata":{"z":1,"a":2}})"),
            std::string::npos);
}

TEST(ControlStateRecovery, OrphanedRunsBecomeInterruptedOrStale) {
  auto run = [](std::string id, std::string provider, std::string status, Json metadata) {
    ExternalAgentRun r = json::from_json<ExternalAgentRun>(kRunRequired).value();
    r.id = std::move(id);
    r.provider = std::move(provider);
    r.status = std::move(status);
    r.metadata = std::move(metadata);
    return r;
  };
  auto task_for = [](std::string id, std::string run_id) {
    Task t;
    t.id = std::move(id);
    t.status = TaskStatus::InProgress;
    // The task points to its run through external_id; recovery finds the tasks to change by it.
    t.external_id = std::move(run_id);
    return t;
  };
  ControlStateSnapshot snap;
  // One run per outcome: only a claude run with a non-empty sessionId can be resumed. An empty
  // session or another provider makes an unfinished run stale, and a completed run is left alone.
  // The checks below go by index, so they depend on this order.
  snap.external_agent_runs = {
      run("resumable", "claude", "running", Json{{"sessionId", "s-1"}}),
      run("blank-session", "claude", "queued", Json{{"sessionId", ""}}),
      run("other-provider", "opencode", "running", Json{{"sessionId", "s-2"}}),
      run("done", "claude", "completed", nullptr),
  };
  snap.tasks = {task_for("t1", "resumable"), task_for("t2", "blank-session"), task_for("t3", "done")};
  auto world = ControlState::from_snapshot(std::move(snap));
  // A fixed clock makes completedAt exact; the Z of the input is written back as +00:00.
  ManualClock clock(parse_rfc3339("2025-05-05T05:05:05Z").value());
  mark_orphaned_external_agent_runs_stale(*world, clock);

  auto after = test::run_coro(world->snapshot());
  const auto& runs = after.external_agent_runs;
  EXPECT_EQ(runs[0].status, "interrupted");
  EXPECT_EQ(runs[0].error, "Gateway restarted mid-run; this session will be resumed.");
  // An interrupted run is to go on, so it gets no completion time, unlike the stale ones.
  EXPECT_FALSE(runs[0].completedAt);
  for (int i : {1, 2}) {
    EXPECT_EQ(runs[i].status, "stale");
    EXPECT_EQ(runs[i].error, "Gateway restarted before this external agent run completed.");
    EXPECT_EQ(runs[i].completedAt, "2025-05-05T05:05:05+00:00");
  }
  EXPECT_EQ(runs[3].status, "completed");
  // The resumable run's task stays in progress and is marked with the string "true", not a
  // boolean. The stale run's task fails with a result text.
  EXPECT_EQ(after.tasks[0].metadata->dump(), R"({"resumePending":"true"})");
  EXPECT_EQ(after.tasks[0].status, TaskStatus::InProgress);
  EXPECT_EQ(after.tasks[1].status, TaskStatus::Failed);
  EXPECT_EQ(after.tasks[1].result,
            "External agent run became stale because the gateway restarted before completion.");
  // Its run had already completed, so recovery does not touch the task, even though it is still in
  // progress.
  EXPECT_EQ(after.tasks[2].status, TaskStatus::InProgress);
}

}  // namespace
}  // namespace qv::gateway
