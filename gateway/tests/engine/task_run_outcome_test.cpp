// Where a task goes after its coding-agent session, and how that lands in the world and the feed.

#include <gtest/gtest.h>

#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/tests/world/state_feed_support.hpp"

namespace qv::gateway {
namespace {

// Every planned time in the TaskRunUpdateTest cases is an offset from this instant, so changing it
// means changing the expected timestamps and the "14:11 on 03 Mar" text too. The dereference
// relies on the literal parsing.
const Timestamp kNow = *parse_rfc3339("2026-03-03T14:00:00Z");

// With only is_git set to true this describes a repository where nothing happened: no commits and
// no newly dirty paths. The downgrade test depends on those defaults.
evidence::EvidencePack pack(bool is_git, uint32_t commits = 0, std::vector<std::string> dirty = {}) {
  evidence::EvidencePack p;
  p.is_git = is_git;
  p.commits = commits;
  p.dirty_delta = std::move(dirty);
  return p;
}

// Gives whole seconds, the unit the tests use for rate_limit_resets_at.
int64_t epoch(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Leaving error out keeps it nullopt, which is a different input from the blank string one case
// below passes on purpose.
SessionOutcome session(std::string status, std::string output,
                       std::optional<std::string> error = std::nullopt) {
  SessionOutcome o;
  o.status = std::move(status);
  o.output = std::move(output);
  o.error = std::move(error);
  return o;
}

// The retry lands one minute after the reported reset: 14:00 plus 600 seconds is 14:10, so the
// next attempt is 14:11. The refund flag and the cleared marker together keep a rate-limited run
// from using up the task's attempts.
TEST(TaskRunUpdateTest, RateLimitedRetriesAfterTheWindowWithoutCountingTheRun) {
  auto o = session("rate_limited", "");
  o.rate_limit_resets_at = epoch(kNow) + 600;
  auto u = plan_task_run_update(o, 1, kNow);
  EXPECT_EQ(u.next_attempt_at, "2026-03-03T14:11:00+00:00");
  EXPECT_EQ(u.summary, "Usage window spent. Retrying automatically at 14:11 on 03 Mar.");
  EXPECT_EQ(u.status, TaskStatus::Queued);
  EXPECT_TRUE(u.refund_attempt);
  EXPECT_TRUE(u.clear_auto_run_marker);
  EXPECT_EQ(u.feed_title, "Waiting on your Claude window");

  // A reset time already in the past (13:59) can't be used as a basis, so the retry falls back to
  // five minutes from now, 14:05.
  o.rate_limit_resets_at = epoch(kNow) - 60;
  EXPECT_EQ(plan_task_run_update(o, 1, kNow).next_attempt_at, "2026-03-03T14:05:00+00:00");
}

// Each row feeds one session and attempt count through the planner. Attempts already include the
// run that just ended, so a failure at 1 is queued again while the same failure at 2 goes to a
// person as NeedsReview. A completed session without a status line is not taken as success.
TEST(TaskRunUpdateTest, ByStatusLineAndAttempts) {
  struct Case {
    const char* name;
    SessionOutcome outcome;
    uint32_t attempts;
    TaskStatus status;
    std::optional<TaskOutcome> task_outcome;
    std::string summary;
    std::string feed_title;
  };
  const std::string none = "The agent finished without reporting a task status; needs a look.";
  // This outcome is used with an attempt count of 1, where an ordinary failure would be retried,
  // so only the not_retryable flag can explain the Failed result.
  SessionOutcome unrunnable = session("failed", "", "no permission mode for root is configured");
  unrunnable.not_retryable = true;
  // Rows also pin the fallbacks for text: a done line without a sentence becomes "Task
  // completed.", and a blank error gives way to the session status, so "  " with "cancelled" reads
  // "(cancelled)". The first row must stay a successful one, because the progress check after the
  // loop uses cases[0].
  const std::vector<Case> cases = {
      {"done_with_sentence", session("completed", "work\nTASK_STATUS: done \u2014 built the page"), 1,
       TaskStatus::Completed, TaskOutcome::Completed, "built the page", "Executed"},
      {"completed_caps_no_sentence", session("completed", "TASK_STATUS: Completed"), 1, TaskStatus::Completed,
       TaskOutcome::Completed, "Task completed.", "Executed"},
      {"no_status_line", session("completed", "I did things"), 1, TaskStatus::Failed,
       TaskOutcome::NeedsReview, none, "Blocked"},
      {"blocked_with_reason", session("completed", "TASK_STATUS: blocked \u2014 need the API key"), 1,
       TaskStatus::Failed, TaskOutcome::NeedsReview, "need the API key", "Blocked"},
      {"failed_first_attempt", session("failed", "", "no output for 1800 seconds"), 1, TaskStatus::Queued,
       std::nullopt,
       "The run ended without finishing (no output for 1800 seconds). Retrying automatically in 10 minutes.",
       "Retrying after a failed run"},
      {"failed_without_error", session("cancelled", "", "  "), 0, TaskStatus::Queued, std::nullopt,
       "The run ended without finishing (cancelled). Retrying automatically in 10 minutes.",
       "Retrying after a failed run"},
      {"failed_second_attempt", session("failed", "", "no output for 1800 seconds"), 2, TaskStatus::Failed,
       TaskOutcome::NeedsReview, "no output for 1800 seconds", "Blocked"},
      // Set up so that it cannot run: another attempt would fail the same way.
      {"not_retryable_first_attempt", unrunnable, 1, TaskStatus::Failed, TaskOutcome::NeedsReview,
       "no permission mode for root is configured", "Blocked"},
  };
  for (const auto& c : cases) {
    const auto u = plan_task_run_update(c.outcome, c.attempts, kNow);
    EXPECT_EQ(u.status, c.status) << c.name;
    EXPECT_EQ(u.outcome, c.task_outcome) << c.name;
    EXPECT_EQ(u.summary, c.summary) << c.name;
    EXPECT_EQ(u.feed_title, c.feed_title) << c.name;
  }
  // The ten minutes promised in the summary must match the stored time: 14:00 becomes 14:10. A
  // missing error is also covered here.
  EXPECT_EQ(plan_task_run_update(session("failed", ""), 1, kNow).next_attempt_at,
            "2026-03-03T14:10:00+00:00");
  EXPECT_EQ(plan_task_run_update(cases[0].outcome, 1, kNow).progress, 100);
}

// A claim of done is overturned only when a git repository shows no commits and no dirty paths.
// The plain hyphen in the status line also checks that the separator need not be a long dash.
TEST(TaskRunUpdateTest, EvidenceDowngradesAClaimThatChangedNothing) {
  const auto done = plan_task_run_update(session("completed", "TASK_STATUS: done - all set"), 1, kNow);
  const evidence::EvidencePack idle = pack(true);
  Task task;
  // The update is modified in place, so each check works on its own copy and leaves the planned
  // one for comparison.
  auto u = done;
  apply_evidence_to_update(u, task, idle);
  EXPECT_EQ(u.status, TaskStatus::Failed);
  EXPECT_EQ(u.feed_title, "Unverified");
  EXPECT_EQ(u.summary,
            "Reported done, but nothing in the project directory changed \u2014 needs a look. The agent "
            "said: all set");

  // Each pack defeats the downgrade for one reason: no git repository to judge by, one commit, or
  // one uncommitted path.
  for (const auto& changed : {pack(false), pack(true, 1), pack(true, 0, {"a"})}) {
    auto kept = done;
    apply_evidence_to_update(kept, task, changed);
    EXPECT_EQ(kept, done);
  }
  Task browser;
  // A browser task can succeed without touching the project directory, so the same idle evidence
  // must leave its update alone.
  browser.metadata = Json{{"actionKind", "browser"}};
  auto kept = done;
  apply_evidence_to_update(kept, browser, idle);
  EXPECT_EQ(kept, done);
}

TEST(TaskRunUpdateTest, EvidenceSummaryAndMetadataReaders) {
  evidence::EvidencePack full = pack(true, 1, {"a", "b"});
  full.files_changed = 2;
  full.insertions = 3;
  full.deletions = 4;
  EXPECT_EQ(evidence_summary(full),
            "commits: 1\nfiles changed: 2\ninsertions: 3\ndeletions: 4\nuncommitted changes: a, b");
  EXPECT_TRUE(evidence_summary(evidence::EvidencePack{})
                  .starts_with("The working directory is not a git repository"));
  Task t;
  // Metadata is loosely typed, so the readers must tolerate odd values: "+3" counts as 3, while a
  // blank string and the number 4 both read as no marker.
  t.metadata = Json{{"autoRunAttempts", "+3"}, {"blank", "  "}, {"n", 4}};
  EXPECT_EQ(attempt_count(t), 3u);
  EXPECT_EQ(meta_marker(t, "blank"), std::nullopt);
  EXPECT_EQ(meta_marker(t, "n"), std::nullopt);
  // A negative count becomes 0 rather than wrapping round to a huge unsigned value.
  t.metadata = Json{{"autoRunAttempts", "-1"}};
  EXPECT_EQ(attempt_count(t), 0u);
}

class ApplyRunOutcomeTest : public feed_test::FeedWorldTest {
 protected:
  void add_task(TaskStatus status, Json metadata) {
    Task t;
    t.id = "t1";
    t.title = "Build page";
    t.status = status;
    t.entity_id = "e1";
    t.metadata = std::move(metadata);
    world_.tasks.write([&](std::vector<Task>& tasks) { tasks.push_back(std::move(t)); });
  }
  // Returns a copy, so the assertions run outside the read call. It needs at least one task, since
  // front() on an empty vector is undefined; the unknown-task test uses task_count instead.
  Task only_task() {
    return world_.tasks.read([](const std::vector<Task>& tasks) { return tasks.front(); });
  }
  size_t task_count() {
    return world_.tasks.read([](const std::vector<Task>& tasks) { return tasks.size(); });
  }
  // The id is fixed to the one add_task uses, so calling this without add_task exercises a missing
  // task. Inside this method the parameter hides the pack helper.
  void apply(SessionOutcome outcome, std::optional<evidence::EvidencePack> pack = std::nullopt) {
    feed_test::run(
        apply_run_outcome_to_task(world_, services_, "t1", std::move(outcome), std::move(pack), *clock_));
  }
};

TEST_F(ApplyRunOutcomeTest, CompletedRunWritesBookkeepingAndFeed) {
  attach_all();
  add_task(TaskStatus::InProgress, Json{{"activeRunId", "run-7"}, {"autoRunAttempts", "1"}});
  // The single commit backs up the claim, so evidence does not downgrade the run.
  apply(session("completed", "TASK_STATUS: done \u2014 shipped"), pack(true, 1));
  const Task t = only_task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Completed);
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.result, "shipped");
  // The active id is blanked, not erased, and its old value moves to lastRunId.
  EXPECT_EQ((*t.metadata)["activeRunId"], "");
  EXPECT_EQ((*t.metadata)["lastRunId"], "run-7");
  EXPECT_EQ((*t.metadata)["evidence"]["commits"], 1);
  const auto& feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].title, "Executed: Build page");
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::AgentRunCompleted);
  EXPECT_EQ(feed[0].detail, "shipped");
}

TEST_F(ApplyRunOutcomeTest, RateLimitRefundsTheAttempt) {
  add_task(TaskStatus::InProgress,
           Json{{"autoRunAttempts", "1"}, {"autoRunAttempted", "2026-03-01T11:00:00Z"}});
  apply(session("rate_limited", ""));
  const Task t = only_task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Queued);
  EXPECT_EQ((*t.metadata)["autoRunAttempts"], "0");
  EXPECT_EQ((*t.metadata)["autoRunAttempted"], "");
  // No reset time was given, so the five-minute fallback applies, counted from the fixture's clock
  // rather than kNow.
  EXPECT_EQ((*t.metadata)["nextAttemptAt"], "2026-03-01T12:05:00+00:00");
  // The task had no activeRunId, so there is nothing to carry over.
  EXPECT_FALSE(t.metadata->contains("lastRunId"));
}

TEST_F(ApplyRunOutcomeTest, CancelledTaskStaysCancelled) {
  add_task(TaskStatus::Cancelled, Json{{"activeRunId", "run-7"}});
  // The padding and length test two things at once: the note is followed directly by "xx", so the
  // output was trimmed, and the 2000 limit covers note and output together.
  apply(session("completed", "  " + std::string(3000, 'x') + "  "));
  const Task t = only_task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Cancelled);
  ASSERT_TRUE(t.result);
  EXPECT_TRUE(t.result->starts_with(
      "Run finished after this task was cancelled; result kept, task left cancelled.\nxx"));
  EXPECT_EQ(t.result->size(), 2000u);
  EXPECT_EQ((*t.metadata)["activeRunId"], "");
  EXPECT_TRUE(world_.operator_feed.unlocked().empty());
}

// The run the cancel stopped: the cancel's own text stays.
TEST_F(ApplyRunOutcomeTest, RunStoppedByTheCancelKeepsTheCancelsText) {
  add_task(TaskStatus::Cancelled, Json{{"activeRunId", "run-7"}});
  // add_task takes no result, so the text the cancel left is put in afterwards. The session's
  // "half done" must not replace it, yet the active run id is still cleared.
  world_.tasks.write([](std::vector<Task>& ts) { ts[0].result = "Cancelled by user. Its run was stopped."; });
  apply(session("cancelled", "half done"));
  const Task t = only_task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Cancelled);
  EXPECT_EQ(t.result, "Cancelled by user. Its run was stopped.");
  EXPECT_EQ((*t.metadata)["activeRunId"], "");
}

// With no task stored, the outcome is dropped: no task is created and no feed entry appears.
TEST_F(ApplyRunOutcomeTest, UnknownTaskChangesNothing) {
  apply(session("completed", "TASK_STATUS: done"));
  EXPECT_EQ(task_count(), 0u);
  EXPECT_TRUE(world_.operator_feed.unlocked().empty());
}

}  // namespace
}  // namespace qv::gateway
