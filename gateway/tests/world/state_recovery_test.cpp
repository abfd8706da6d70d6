// Restart recovery of interrupted tasks and the stuck-task watchdog.
#include <gtest/gtest.h>

#include "gateway/src/world/recovery.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"

namespace qv::gateway {
namespace {

using namespace test_support;

// Checks the two repairs for tasks left in progress: recover_after_restart, which requeues or
// fails them by their count of tries, and detect_stuck_tasks, which fails those that started too
// long ago. Each test fills the lists of a ControlState, makes one call and compares a copy of the
// tasks by index, so the order in which tasks are added matters. Both repairs must pass over some
// tasks, and those stand in the same lists with values that would change if they were touched.
// Where the time counts, a ManualClock fixes it.
Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  return parse_rfc3339(text).value();
}

// No feed store: the announcements stay in memory and the mirror.
const WorldServices kNoServices;

TEST(Recovery, InterruptedTasksAreRequeuedOrFailedByTheirTries) {
  TempHome home;  // the feed's mirror notes land here
  struct Case {
    std::string tries;
    std::string want_tries;
    TaskStatus want_status;
  };
  // The count is read, raised by one and compared with the limit of 3 passed below: "1" becomes 2
  // and is queued, "2" becomes 3 and fails. Text that is not a plain count, such as "abc", "-1" or
  // " 1", counts as zero and gives "1", while "+1" is read as 1. The last case shows that the sum
  // does not wrap at 32 bits.
  const std::vector<Case> cases = {
      {"", "1", TaskStatus::Queued},    {"0", "1", TaskStatus::Queued},
      {"1", "2", TaskStatus::Queued},   {"2", "3", TaskStatus::Failed},
      {"abc", "1", TaskStatus::Queued}, {"-1", "1", TaskStatus::Queued},
      {"+1", "2", TaskStatus::Queued},  {" 1", "1", TaskStatus::Queued},
      {"7", "8", TaskStatus::Failed},   {"4294967295", "4294967296", TaskStatus::Failed},
  };
  ControlState world;
  world.tasks.write([&](auto& tasks) {
    for (size_t i = 0; i < cases.size(); ++i) {
      Task t = task("t" + std::to_string(i), TaskStatus::InProgress, cases[i].tries);
      t.assigned_agent_id = "agent";
      t.assigned_director_id = "director";
      t.progress = 60;
      t.mission_id = "m";
      t.entity_id = "e";
      // The first two keys belong to the interrupted attempt and must go, whatever their value;
      // "keep" stands for everything else and must survive. The exact dump checked below proves
      // both.
      t.metadata = Json{{"startedAt", "2026-01-01T00:00:00Z"}, {"nextRetryAt", "x"}, {"keep", 1}};
      tasks.push_back(std::move(t));
    }
    // These two come after the table's tasks, so they sit at cases.size() and the index after it.
    // Both have 2 tries, so a recovery that wrongly took them would raise the count to 3 and fail
    // them.
    tasks.push_back(task("queued", TaskStatus::Queued, "2"));
    Task external = task("external", TaskStatus::InProgress, "2");
    external.task_kind = "external-agent-run";
    tasks.push_back(external);
  });
  ManualClock clock(at("2026-01-02T00:00:00Z"));
  auto counts = qv::test::run_coro(recover_after_restart(world, kNoServices, 3, clock));
  // Of the ten cases, seven end below the limit and three reach it ("2", "7" and the 32-bit
  // maximum).
  EXPECT_EQ(counts.requeued, 7u);
  EXPECT_EQ(counts.failed, 3u);

  auto tasks = world.tasks.copy();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("tries \"" + cases[i].tries + "\"");
    const Task& t = tasks[i];
    ASSERT_TRUE(t.metadata);
    EXPECT_EQ(t.tries, cases[i].want_tries);
    EXPECT_EQ(t.status, cases[i].want_status);
    EXPECT_EQ(t.progress, 0);
    EXPECT_FALSE(t.assigned_agent_id);
    EXPECT_FALSE(t.assigned_director_id);
    EXPECT_EQ(t.metadata->dump(), R"({"keep":1})");
    EXPECT_EQ(t.result, cases[i].want_status == TaskStatus::Queued
                            ? "Recovered after gateway restart; will retry."
                            : "Interrupted by gateway restart; retries exhausted.");
    EXPECT_FALSE(t.status_changed_at);
  }
  EXPECT_EQ(tasks[cases.size()].status, TaskStatus::Queued);
  EXPECT_EQ(tasks[cases.size()].tries, "2");
  EXPECT_EQ(tasks[cases.size() + 1].status, TaskStatus::InProgress);

  // One feed event per recovered task, in task order.
  const auto& feed = world.operator_feed.unlocked();
  // The size must match before the loop indexes the feed. It also shows that the two tasks passed
  // over were not announced.
  ASSERT_EQ(feed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(feed[i].kind, cases[i].want_status == TaskStatus::Queued ? OperatorFeedKind::TaskRetryScheduled
                                                                       : OperatorFeedKind::TaskBlocked);
    EXPECT_EQ(feed[i].taskId, tasks[i].id);
    EXPECT_EQ(feed[i].missionId, "m");
    EXPECT_EQ(feed[i].entityId, "e");
    EXPECT_EQ(feed[i].title, tasks[i].title);
    EXPECT_EQ(feed[i].detail, tasks[i].result);
    EXPECT_FALSE(feed[i].connectionId);
    // The stamp comes from the injected clock, and the zone is written as "+00:00" even though the
    // input used "Z".
    EXPECT_EQ(feed[i].timestamp, "2026-01-02T00:00:00+00:00");
    EXPECT_EQ(feed[i].id.size(), 36u);
  }
}

TEST(Recovery, NothingInterruptedMeansNoFeedEvents) {
  TempHome home;
  ControlState world;
  world.tasks.write([](auto& l) { l = {task("a"), task("b", TaskStatus::Completed)}; });
  auto counts = qv::test::run_coro(recover_after_restart(world, kNoServices, 3));
  EXPECT_EQ(counts.requeued + counts.failed, 0u);
  EXPECT_TRUE(world.operator_feed.unlocked().empty());
}

TEST(Recovery, ATaskWhoseSessionIsResumedIsNotRequeued) {
  TempHome home;
  auto run = [](std::string id, Json metadata, std::optional<std::string> task_id) {
    ExternalAgentRun r;
    r.id = std::move(id);
    r.provider = "claude";
    r.status = "running";
    r.metadata = std::move(metadata);
    r.taskId = std::move(task_id);
    return r;
  };
  ControlState world;
  world.external_agent_runs.rewrite_all([&](auto& l) {
    // The first two runs have a session to resume, the third has none. The link to a task can be
    // held on either side: tasks name r1 and r3 in external_id, while r2 names its task in taskId.
    // Recovery has to follow both, or it would requeue a task whose session is about to continue.
    l = {run("r1", Json{{"sessionId", "s1"}}, std::nullopt),
         run("r2", Json{{"sessionId", "s2"}, {"source", "task-executor"}}, "executor-task"),
         run("r3", Json::object(), std::nullopt)};
  });
  world.tasks.write([](auto& l) {
    Task linked = task("linked", TaskStatus::InProgress, "0");
    linked.external_id = "r1";
    linked.metadata = Json{{"startedAt", "2026-01-01T00:00:00+00:00"}};
    Task by_executor = task("executor-task", TaskStatus::InProgress, "0");
    Task stale = task("stale-linked", TaskStatus::InProgress, "0");
    stale.external_id = "r3";
    l = {linked, by_executor, stale, task("plain", TaskStatus::InProgress, "0")};
  });
  ManualClock clock(at("2026-01-02T00:00:00Z"));
  auto counts = qv::test::run_coro(recover_after_restart(world, kNoServices, 3, clock));
  EXPECT_EQ(counts.requeued, 1u);
  // The stale-linked task does end up Failed, yet it is not in this count, which covers the tasks
  // settled by their tries. Only "plain" went that way.
  EXPECT_EQ(counts.failed, 0u);
  auto tasks = world.tasks.copy();
  EXPECT_EQ(tasks[0].status, TaskStatus::InProgress);
  EXPECT_EQ(tasks[0].tries, "0");
  const auto& resumed = tasks[0].metadata;
  ASSERT_TRUE(resumed);
  // The mark is the string "true", not a JSON boolean; reading it with a string default would
  // throw on a boolean.
  EXPECT_EQ(resumed->value("resumePending", ""), "true");
  EXPECT_EQ(resumed->value("startedAt", ""), "2026-01-01T00:00:00+00:00")
      << "a resumed task keeps its start: the watchdog must not measure its session from the restart";
  EXPECT_EQ(tasks[1].status, TaskStatus::InProgress);
  EXPECT_EQ(tasks[2].status, TaskStatus::Failed);  // its run became stale
  EXPECT_EQ(tasks[2].progress, 0);
  EXPECT_EQ(tasks[3].status, TaskStatus::Queued);
}

// A requeued task leaves the executor's marks of its dead run behind it, or the executor never
// picks it again; the mission engine's task is not the restart's to requeue or fail.
TEST(Recovery, RequeueClearsRunMarksAndLeavesEngineTasksAlone) {
  TempHome home;
  ControlState world;
  world.tasks.write([](auto& l) {
    Task marked = task("marked", TaskStatus::InProgress, "0");
    marked.metadata =
        Json{{"activeRunId", "r-dead"}, {"autoRunAttempted", "2026-01-01T00:00:00Z"}, {"keep", "x"}};
    Task engine = task("engine", TaskStatus::InProgress, "2");
    // With 2 tries this task would reach the limit of 3 and fail if it were treated like the
    // others. Belonging to a mission is not what spares it: the tasks in the first test have a
    // mission_id too and are recovered.
    engine.task_kind = "agent-session-beat";
    engine.metadata = Json{{"missionId", "m1"}, {"activeRunId", "r-beat"}};
    l = {marked, engine};
  });
  auto counts = qv::test::run_coro(recover_after_restart(world, kNoServices, 3));
  EXPECT_EQ(counts.requeued, 1u);
  EXPECT_EQ(counts.failed, 0u);
  auto tasks = world.tasks.copy();
  EXPECT_EQ(tasks[0].status, TaskStatus::Queued);
  const auto& requeued = tasks[0].metadata;
  const auto& beat = tasks[1].metadata;
  ASSERT_TRUE(requeued && beat);
  // The run marks are blanked, not erased as startedAt is, so code that reads them has to treat an
  // empty string as no run.
  EXPECT_EQ(requeued->dump(), R"({"activeRunId":"","autoRunAttempted":"","keep":"x"})");
  EXPECT_EQ(tasks[1].status, TaskStatus::InProgress);
  EXPECT_EQ(tasks[1].tries, "2");
  EXPECT_EQ(beat->value("activeRunId", ""), "r-beat") << "the beat's own recovery decides";
}

TEST(Watchdog, FailsAtTheThresholdNotBefore) {
  // The threshold is inclusive: a start at 12:00:00 is exactly 900 s ago and fails, while one at
  // 12:00:00.1 is 899.9 s ago and must not be rounded up.
  const Timestamp now = at("2026-01-01T12:15:00Z");
  struct Case {
    std::string name;
    Json metadata;
    std::optional<std::string> kind;
    TaskStatus status;
    bool want_failed;
  };
  // The offset has to be applied: 13:00+02:00 is 11:00 UTC, 4500 s ago, but read without it the
  // start would lie in the future. A future start must not turn into a huge elapsed time. Without
  // a readable start there is nothing to measure, so such a task is left alone instead of failed.
  const std::vector<Case> cases = {
      {"exactly 900 s", Json{{"startedAt", "2026-01-01T12:00:00Z"}}, {}, TaskStatus::InProgress, true},
      {"899.9 s", Json{{"startedAt", "2026-01-01T12:00:00.1Z"}}, {}, TaskStatus::InProgress, false},
      {"other offset, long ago",
       Json{{"startedAt", "2026-01-01T13:00:00+02:00"}},
       {},
       TaskStatus::InProgress,
       true},
      {"in the future", Json{{"startedAt", "2026-01-01T13:00:00Z"}}, {}, TaskStatus::InProgress, false},
      {"not a time", Json{{"startedAt", "yesterday"}}, {}, TaskStatus::InProgress, false},
      {"not a string", Json{{"startedAt", 5}}, {}, TaskStatus::InProgress, false},
      {"no metadata", nullptr, {}, TaskStatus::InProgress, false},
      {"external run", Json{{"startedAt", "2026-01-01T00:00:00Z"}}, "external-agent-run",
       TaskStatus::InProgress, false},
      {"queued", Json{{"startedAt", "2026-01-01T00:00:00Z"}}, {}, TaskStatus::Queued, false},
  };
  ControlState world;
  world.tasks.write([&](auto& l) {
    for (size_t i = 0; i < cases.size(); ++i) {
      Task t = task(cases[i].name, cases[i].status);
      // A null in the table stands for a task without metadata. Skipping the assignment leaves the
      // optional empty, which is not the same as holding a JSON null.
      if (!cases[i].metadata.is_null()) t.metadata = cases[i].metadata;
      t.task_kind = cases[i].kind;
      t.assigned_agent_id = "agent";
      l.push_back(std::move(t));
    }
  });
  ManualClock clock(now);
  auto changed = detect_stuck_tasks(world, 900, clock);
  auto tasks = world.tasks.copy();
  std::vector<std::string> changed_ids;
  for (const auto& t : changed) changed_ids.push_back(t.id);
  // The changed tasks come back in list order, and nothing else is reported.
  EXPECT_EQ(changed_ids, (std::vector<std::string>{"exactly 900 s", "other offset, long ago"}));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Task& t = tasks[i];
    if (cases[i].want_failed) {
      EXPECT_EQ(t.status, TaskStatus::Failed);
      EXPECT_EQ(t.outcome, TaskOutcome::NeedsReview);
      // A watchdog failure counts as finished, so progress goes to 100, whereas restart recovery
      // sets it back to 0.
      EXPECT_EQ(t.progress, 100);
      EXPECT_EQ(t.result, "Stuck: no completion after 900 s; force-failed by the watchdog.");
      EXPECT_FALSE(t.assigned_agent_id);
    } else {
      EXPECT_EQ(t.status, cases[i].status);
      // The agent is still assigned, so a task that was passed over keeps more than its status.
      EXPECT_EQ(t.assigned_agent_id, "agent");
    }
  }
}

}  // namespace
}  // namespace qv::gateway
