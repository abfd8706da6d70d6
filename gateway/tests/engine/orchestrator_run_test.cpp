// What an orchestrator agent run does with the answer of the in-process run.

#include <gtest/gtest.h>

#include "gateway/src/engine/orchestrator_run.hpp"
#include "gateway/tests/engine/orchestrator_test_support.hpp"

namespace qv::gateway::orchestrator {
namespace {

using orch_test::make_task;

// Plays scripted agent answers through run_task_with_agent and checks what the task, the operator
// feed, the missions and the entities hold afterwards. A test seeds a task with add_running,
// pushes an answer onto script_, calls run_once and then reads the world back. Answers are used in
// the order they were pushed. The run and the assertions share world_, services_ and clock_, so
// expected times follow from the set clock, which starts at 2026-03-01 12:00:00 UTC. Loops over
// cases reuse the id t1 and therefore empty the task list first.
class AgentRunBookkeepingTest : public orch_test::OrchestratorWorldTest {
 protected:
  // A task as the loop leaves it when it starts a run.
  void add_running(std::string id, std::optional<std::string> kind = std::nullopt) {
    Task t = make_task(id, TaskStatus::InProgress);
    t.assigned_director_id = "d1";
    t.assigned_agent_id = "a1";
    t.progress = 10;
    t.task_kind = std::move(kind);
    // One minute before the set clock. It has to be present here, or the later check that a
    // requeue removes startedAt would prove nothing.
    task_meta_set_str(t, "startedAt", "2026-03-01T11:59:00+00:00");
    add_task(t);
  }
  void run_once(const std::string& id) {
    orch_test::run(run_task_with_agent(world_, services_, id, script_.runner(), clock_));
  }
  // Stands in for a new claim between two attempts. It leaves tries and the recorded failed
  // attempts alone, so the count goes on from where the last run left it.
  void restart(const std::string& id) {
    edit_task(id, [](Task& t) {
      t.status = TaskStatus::InProgress;
      t.assigned_director_id = "d1";
      task_meta_clear(t, "nextRetryAt");
    });
  }
};

// Three retryable failures in a row: the first two requeue the task with a growing delay, the
// third uses up the limit of three and fails it for good.
TEST_F(AgentRunBookkeepingTest, RetryableFailuresBackOffThenFail) {
  add_running("t1");
  script_.push(AgentRunResult{std::string("model overloaded"), TaskOutcome::RetryableFailure});
  script_.push(AgentRunResult{std::string("connection refused\nby the host"), TaskOutcome::RetryableFailure});
  script_.push(AgentRunResult{std::string("model overloaded"), TaskOutcome::RetryableFailure});

  run_once("t1");
  Task t = task("t1");
  EXPECT_EQ(t.status, TaskStatus::Queued);
  EXPECT_EQ(t.tries, "1");
  EXPECT_EQ(t.progress, 0);
  EXPECT_EQ(t.outcome, TaskOutcome::RetryableFailure);
  // A requeued task must hold no director or agent, so that any director can pick it up again.
  EXPECT_FALSE(t.assigned_director_id);
  EXPECT_FALSE(t.assigned_agent_id);
  EXPECT_EQ(meta("t1", "startedAt"), "<absent>");
  // 12:00:00 plus the first delay of 30 seconds.
  EXPECT_EQ(meta("t1", "nextRetryAt"), "2026-03-01T12:00:30+00:00");

  restart("t1");
  // Moves the clock to 12:00:30, which becomes the time of attempt 2. Its delay of 60 seconds then
  // ends at 12:01:30.
  clock_->advance(std::chrono::seconds(30));
  run_once("t1");
  EXPECT_EQ(task("t1").tries, "2");
  EXPECT_EQ(meta("t1", "nextRetryAt"), "2026-03-01T12:01:30+00:00");

  restart("t1");
  // restart has just cleared nextRetryAt. It is put back so that its absence after the last run
  // shows that the final failure removes it. The clock still reads 12:00:30, and the task runs all
  // the same: the run itself does not wait for the retry time.
  edit_task("t1", [](Task& t) { task_meta_set_str(t, "nextRetryAt", "2026-03-01T12:01:30+00:00"); });
  run_once("t1");
  t = task("t1");
  EXPECT_EQ(t.status, TaskStatus::Failed);
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.tries, "3");
  // Which attempts failed, when and why, the earlier ones each on a line of its own.
  EXPECT_EQ(t.result,
            "Task failed after 3 attempts: model overloaded\n"
            "attempt 1 (2026-03-01T12:00:00+00:00): model overloaded\n"
            "attempt 2 (2026-03-01T12:00:30+00:00): connection refused by the host");
  // A task that has finally failed must not look as if it were still waiting for a retry.
  EXPECT_EQ(meta("t1", "nextRetryAt"), "<absent>");
  EXPECT_EQ(meta("t1", "failedAttempts"), "<absent>") << "the next round starts afresh";

  auto retries = feed_of(OperatorFeedKind::TaskRetryScheduled);
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].detail, "attempt 1 of 3 failed; retry in 30s. model overloaded");
  // The feed keeps the line break of the provider's error, while the task's result turns it into a
  // space so that each attempt stays on one line.
  EXPECT_EQ(retries[1].detail, "attempt 2 of 3 failed; retry in 60s. connection refused\nby the host");
  auto blocked = feed_of(OperatorFeedKind::TaskBlocked);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].detail, t.result);
}

// tries is stored as text. Empty, non-numeric and negative values count as zero earlier attempts,
// so the first failure yields "1".
TEST_F(AgentRunBookkeepingTest, AttemptCountFromUnreadableTries) {
  for (const char* tries : {"", "many", "-1"}) {
    world_->tasks.write([](auto& l) { l.clear(); });
    add_running("t1");
    edit_task("t1", [&](Task& t) { t.tries = tries; });
    script_.push(AgentRunResult{std::nullopt, TaskOutcome::RetryableFailure});
    run_once("t1");
    EXPECT_EQ(task("t1").tries, "1") << tries;
  }
  // The feed is not cleared between the cases, so back() is the entry of the last one. An answer
  // without output gets the fallback text "retryable failure".
  EXPECT_EQ(feed_of(OperatorFeedKind::TaskRetryScheduled).back().detail,
            "attempt 1 of 3 failed; retry in 30s. retryable failure");
}

// When the attempts run out, the failure is also written to the entity the task belongs to. The
// task's kind decides the wording of the result and the status the enrichment gets.
TEST_F(AgentRunBookkeepingTest, ExhaustedEnrichmentRecordsTheEntity) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    std::string error;
    std::string entity_status;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"enrichment, provider problem", "entity-enrichment", "llm http error 401: unauthorized",
       "provider_invalid", "Enrichment failed after 3 attempts: llm http error 401: unauthorized"},
      {"other kind", "research", "llm http error 401: unauthorized", "failed",
       "Task failed after 3 attempts: llm http error 401: unauthorized"},
  };
  for (const auto& c : cases) {
    world_->tasks.write([](auto& l) { l.clear(); });
    world_->entities.write([](auto& l) {
      Entity e;
      e.id = "e1";
      e.name = "Acme";
      e.status = "active";
      e.enrichment = EntityEnrichment{};
      // Starts as "running", so that either expected status can only come from the run.
      e.enrichment->status = "running";
      l = {e};
    });
    add_running("t1", c.kind);
    edit_task("t1", [](Task& t) {
      // With two attempts already counted, a single failure reaches the limit of three. No earlier
      // attempts are recorded in the metadata, so the result is the headline alone.
      t.tries = "2";
      t.entity_id = "e1";
    });
    script_.push(AgentRunResult{c.error, TaskOutcome::RetryableFailure});
    run_once("t1");
    EXPECT_EQ(task("t1").result, c.result) << c.name;
    auto e = world_->entities.copy().front();
    ASSERT_TRUE(e.enrichment) << c.name;
    EXPECT_EQ(e.enrichment->status, c.entity_status) << c.name;
    // The entity keeps the bare error, without the "failed after 3 attempts" prefix that the
    // task's result carries.
    EXPECT_EQ(e.enrichment->error, c.error) << c.name;
  }
}

// Outcomes that are settled in one run, without a retry. Those that end the task set progress to
// 100, those that requeue it set progress to 0.
TEST_F(AgentRunBookkeepingTest, OtherOutcomes) {
  struct Case {
    const char* name;
    AgentRunResult answer;
    TaskStatus status;
    uint8_t progress;
    std::optional<std::string> result;
    // nullopt means the outcome must leave the feed empty.
    std::optional<OperatorFeedKind> feed;
    bool approval;
  };
  const std::vector<Case> cases = {
      {"policy without output",
       {std::nullopt, TaskOutcome::BlockedByPolicy},
       TaskStatus::Failed,
       100,
       "Task blocked by policy",
       OperatorFeedKind::TaskBlocked,
       false},
      {"failed with output",
       {std::string("no such file"), TaskOutcome::Failed},
       TaskStatus::Failed,
       100,
       "no such file",
       OperatorFeedKind::TaskBlocked,
       false},
      {"failed without output",
       {std::nullopt, TaskOutcome::Failed},
       TaskStatus::Failed,
       100,
       "Task failed",
       OperatorFeedKind::TaskBlocked,
       false},
      {"needs approval keeps result",
       {std::string("wants to send mail"), TaskOutcome::NeedsHumanApproval},
       TaskStatus::Queued,
       0,
       "earlier",
       OperatorFeedKind::ApprovalNeeded,
       true},
      {"stronger model",
       {std::string("too hard"), TaskOutcome::NeedsStrongerModel},
       TaskStatus::Queued,
       0,
       "too hard",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    world_->tasks.write([](auto& l) { l.clear(); });
    world_->operator_feed.unlocked().clear();
    add_running("t1");
    // An earlier result tells replacing from keeping: "stronger model" overwrites it with the new
    // output, while a request for approval leaves it in place.
    edit_task("t1", [](Task& t) { t.result = "earlier"; });
    script_.push(c.answer);
    run_once("t1");
    Task t = task("t1");
    EXPECT_EQ(t.status, c.status) << c.name;
    EXPECT_EQ(t.progress, c.progress) << c.name;
    EXPECT_EQ(t.result, c.result) << c.name;
    EXPECT_EQ(t.outcome, c.answer.outcome) << c.name;
    EXPECT_EQ(t.requires_human_approval, c.approval) << c.name;
    EXPECT_FALSE(t.assigned_director_id) << c.name;
    EXPECT_FALSE(t.status_changed_at) << c.name;
    // Fatal on purpose: the checks below index feed()[0], which must not be read from an empty
    // feed.
    ASSERT_EQ(feed().size(), c.feed ? 1u : 0u) << c.name;
    if (c.feed) {
      EXPECT_EQ(feed()[0].kind, *c.feed) << c.name;
      // For the approval case this is "earlier" too: the feed entry carries the kept result, not
      // the run's output.
      EXPECT_EQ(feed()[0].detail, c.result) << c.name;
    }
  }
}

// A plain string as the answer means that the run itself broke down, as opposed to an
// AgentRunResult with a failed outcome. The task fails at once, without a retry, and its mission
// is reported as stalled.
TEST_F(AgentRunBookkeepingTest, FatalErrorFailsTaskAndStallsMission) {
  Mission m;
  m.id = "m1";
  m.title = "Launch";
  m.entity_id = "e1";
  world_->missions.write([&](auto& l) { l = {m}; });
  add_running("t1");
  edit_task("t1", [](Task& t) { t.mission_id = "m1"; });
  add_running("t2", "research");
  script_.push(std::string("provider exploded\nat line 2"));
  script_.push(std::string("second"));
  run_once("t1");
  run_once("t2");
  Task t = task("t1");
  EXPECT_EQ(t.status, TaskStatus::Failed);
  EXPECT_EQ(t.outcome, TaskOutcome::Failed);
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.result, "reason=runner_fatal_error\nerror=provider exploded at line 2\naction=mark_failed");
  EXPECT_FALSE(t.assigned_agent_id);
  auto f = feed();
  ASSERT_EQ(f.size(), 3u);  // t1's task entry, then its mission entry; t2 has no mission
  EXPECT_EQ(f[0].kind, OperatorFeedKind::TaskBlocked);
  EXPECT_EQ(f[0].taskId, "t1");
  EXPECT_EQ(f[1].kind, OperatorFeedKind::MissionStalled);
  EXPECT_EQ(f[1].missionId, "m1");
  // t1 was added without a kind, which is reported as "unknown".
  EXPECT_EQ(f[1].detail,
            "reason=runner_fatal_error\ntask_id=t1\ntask_kind=unknown\nerror=provider exploded at line 2");
  EXPECT_EQ(f[2].kind, OperatorFeedKind::TaskBlocked);
  EXPECT_EQ(f[2].taskId, "t2");
}

// A cancellation that arrives while the agent is working wins over whatever the agent answers.
TEST_F(AgentRunBookkeepingTest, CancelledDuringTheRunStaysCancelled) {
  auto cancel = [this] { edit_task("t1", [](Task& t) { t.status = TaskStatus::Cancelled; }); };
  const std::vector<AgentRunAnswer> answers = {
      AgentRunResult{std::nullopt, TaskOutcome::RetryableFailure},
      AgentRunResult{std::string("x"), TaskOutcome::Failed},
      AgentRunResult{std::nullopt, TaskOutcome::NeedsHumanApproval},
      std::string("fatal while cancelled"),
  };
  for (const auto& answer : answers) {
    world_->tasks.write([](auto& l) { l.clear(); });
    add_running("t1");
    // The second argument runs during the run, after the task was started and before its answer is
    // handled.
    script_.push(answer, cancel);
    run_once("t1");
    EXPECT_EQ(task("t1").status, TaskStatus::Cancelled) << answer.index();
  }
  // The feed is never cleared in the loop, so this covers all four answers at once.
  EXPECT_TRUE(feed().empty());
}

TEST_F(AgentRunBookkeepingTest, VanishedTaskChangesNothing) {
  add_running("t1");
  script_.push(AgentRunResult{std::nullopt, TaskOutcome::Failed},
               [this] { world_->tasks.write([](auto& l) { l.clear(); }); });
  script_.push(std::string("fatal"), [this] { world_->tasks.write([](auto& l) { l.clear(); }); });
  run_once("t1");
  // The first run already emptied the list, so this one starts with its task missing, whereas the
  // first lost it midway.
  run_once("t1");
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(feed().empty());
}

// A completed prompt interpretation turns the JSON brief in its result into exactly one new task.
TEST_F(AgentRunBookkeepingTest, CompletedInterpretationQueuesOneFollowUp) {
  const std::string brief = R"({"entity":"unknown","task_kind":"code task","goal":"Fix the build"})";
  // Writes the completion into the task before the answer comes back, since the Completed answer
  // carries no output of its own. The brief for the follow-up is read from the task's result.
  auto complete_as_runtime = [this, brief] {
    edit_task("i1", [&](Task& t) {
      t.status = TaskStatus::Completed;
      t.progress = 100;
      t.result = brief;
    });
  };
  add_running("i1", "prompt-interpretation");
  script_.push(AgentRunResult{std::nullopt, TaskOutcome::Completed}, complete_as_runtime);
  run_once("i1");
  // Needs review, or any other kind completing, queues nothing.
  add_running("i2", "prompt-interpretation");
  // Holds the same usable brief, so only the NeedsReview outcome can be what prevents a follow-up.
  edit_task("i2", [&](Task& t) { t.result = brief; });
  script_.push(AgentRunResult{std::nullopt, TaskOutcome::NeedsReview});
  run_once("i2");
  add_running("g1", "general");
  // Here the outcome is Completed and the brief is usable, so only the kind makes the difference.
  edit_task("g1", [&](Task& t) { t.result = brief; });
  script_.push(AgentRunResult{std::nullopt, TaskOutcome::Completed});
  run_once("g1");

  std::vector<Task> followups;
  for (const auto& t : tasks())
    if (t.source_task_id) followups.push_back(t);
  ASSERT_EQ(followups.size(), 1u);
  EXPECT_EQ(followups[0].source_task_id, "i1");
  // The brief says "code task"; the space becomes a hyphen in the stored kind.
  EXPECT_EQ(followups[0].task_kind, "code-task");
  EXPECT_EQ(followups[0].title, "Fix the build");
  EXPECT_EQ(task("i1").status, TaskStatus::Completed);
  EXPECT_EQ(task("i1").outcome, TaskOutcome::Completed);
}

// The delay is 30 seconds doubled for each further attempt: 30, 60, 120 and so on. Attempt 8 would
// give 30 * 128 = 3840 and is cut to 3600.
TEST(RetryDelayTest, DoublesUpToTheCeiling) {
  EXPECT_EQ(retry_delay_seconds(1), 30);
  EXPECT_EQ(retry_delay_seconds(2), 60);
  EXPECT_EQ(retry_delay_seconds(3), 120);
  EXPECT_EQ(retry_delay_seconds(8), 3600);
  // Doubling 199 times would overflow any built-in integer, so the ceiling has to hold without
  // computing the full product.
  EXPECT_EQ(retry_delay_seconds(200), 3600);
}

}  // namespace
}  // namespace qv::gateway::orchestrator
