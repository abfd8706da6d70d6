// The task executor: which task a tick takes, and one whole run through a fake `claude` that works in
// a real git repository.

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/files.hpp"
#include "common/process.hpp"
#include "gateway/src/engine/evidence.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/store/director_store.hpp"
#include "gateway/tests/world/state_feed_support.hpp"
#include "testing/fake_cli.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using nlohmann::ordered_json;
using qv::test::run_coro;
namespace fs = std::filesystem;

// The instant handed to the ticks. Later assertions derive from it: a tick at 12:00 UTC on
// 2026-03-01 stamps "2026-03-01T12:00:00+00:00", and retry times such as 12:10 and 12:21 are
// offsets from it.
const Timestamp kNoon = feed_test::noon();

// Builds a queued task that passes selection unless the caller's metadata says otherwise. Its
// entity id "e1" has to match the entity from with_mode(), and its title turns up in the expected
// feed titles, such as "Executed: Add the greeting file".
Task executable_task(std::string id, Json metadata = Json::object()) {
  Task t;
  t.id = std::move(id);
  t.title = "Add the greeting file";
  t.status = TaskStatus::Queued;
  t.entity_id = "e1";
  // The flag is filled in when absent and otherwise kept, so a case can pass false, "yes" or
  // "TRUE" and have that very value judged.
  if (!metadata.contains("executable")) metadata["executable"] = true;
  t.metadata = std::move(metadata);
  return t;
}

// With nullopt the runtime settings stay as feed_test::entity() built them. That differs from
// Manual: a plain task runs without a mode but waits for approval under Manual.
Entity with_mode(std::optional<AutomationMode> mode) {
  Entity e = feed_test::entity("e1", "Acme");
  if (mode) {
    e.entity_runtime = EntityRuntimeConfig{};
    e.entity_runtime->automation_mode = *mode;
  }
  return e;
}

// Each case starts from a task that would be taken and varies what one rule looks at, so a wrong
// answer points at that rule. selectable() gets the time as an argument, which makes the
// nextAttemptAt cases independent of the real clock.
TEST(TaskExecutorSelectionTest, RulesByCase) {
  // The last two members have defaults, so a row names a status or an approval requirement where
  // that is its subject.
  struct Case {
    const char* name;
    Json metadata;
    std::optional<AutomationMode> mode;
    bool selected;
    TaskStatus status = TaskStatus::Queued;
    bool requires_approval = false;
  };
  // Without a mode the planner decides: "llm" and "replanner" tasks need a non-blank approvedAt,
  // "fallback" ones do not. Under AutoRun an "llm" task needs no approval. The approval "x" is no
  // time at all and still counts, while " " counts as none. An unreadable nextAttemptAt does not
  // hold a task back.
  const std::vector<Case> cases = {
      {"executable_true", Json{{"executable", true}}, AutomationMode::AutoRun, true},
      {"executable_text_any_case", Json{{"executable", "TRUE"}}, AutomationMode::AutoRun, true},
      {"executable_yes", Json{{"executable", "yes"}}, AutomationMode::AutoRun, false},
      {"executable_false", Json{{"executable", false}}, AutomationMode::AutoRun, false},
      {"not_queued", Json::object(), AutomationMode::AutoRun, false, TaskStatus::Backlog},
      {"requires_human_approval", Json::object(), AutomationMode::AutoRun, false, TaskStatus::Queued, true},
      {"one_attempt", Json{{"autoRunAttempts", "1"}}, AutomationMode::AutoRun, true},
      {"two_attempts", Json{{"autoRunAttempts", "2"}}, AutomationMode::AutoRun, false},
      {"attempted_marker", Json{{"autoRunAttempted", "no_cwd"}}, AutomationMode::AutoRun, false},
      {"blank_attempted_marker", Json{{"autoRunAttempted", " "}}, AutomationMode::AutoRun, true},
      {"next_attempt_in_a_minute", Json{{"nextAttemptAt", "2026-03-01T12:01:00Z"}}, AutomationMode::AutoRun,
       false},
      {"next_attempt_unreadable", Json{{"nextAttemptAt", "soon"}}, AutomationMode::AutoRun, true},
      {"next_attempt_past", Json{{"nextAttemptAt", "2026-03-01T11:59:00+00:00"}}, AutomationMode::AutoRun,
       true},
      // Later as text, earlier as a time: 11:30 UTC.
      {"next_attempt_other_offset", Json{{"nextAttemptAt", "2026-03-01T12:30:00+01:00"}},
       AutomationMode::AutoRun, true},
      {"suggest_without_approval", Json::object(), AutomationMode::Suggest, false},
      {"suggest_approved", Json{{"approvedAt", "2026-03-01T10:00:00Z"}}, AutomationMode::Suggest, true},
      {"manual_without_approval", Json::object(), AutomationMode::Manual, false},
      {"no_runtime_settings", Json::object(), std::nullopt, true},
      {"no_runtime_model_planned", Json{{"planner", "llm"}}, std::nullopt, false},
      {"no_runtime_model_planned_approved", Json{{"planner", "llm"}, {"approvedAt", "x"}}, std::nullopt,
       true},
      {"no_runtime_template_planned", Json{{"planner", "fallback"}}, std::nullopt, true},
      {"no_runtime_replanned", Json{{"planner", "replanner"}}, std::nullopt, false},
      {"no_runtime_replanned_blank_approval", Json{{"planner", "replanner"}, {"approvedAt", " "}},
       std::nullopt, false},
      {"no_runtime_replanned_approved", Json{{"planner", "replanner"}, {"approvedAt", "x"}}, std::nullopt,
       true},
      {"auto_run_model_planned", Json{{"planner", "llm"}}, AutomationMode::AutoRun, true},
  };
  for (const auto& c : cases) {
    // executable_task() sets Queued itself, so the case's own status has to be written after it.
    Task t = executable_task("t", c.metadata);
    t.status = c.status;
    t.requires_human_approval = c.requires_approval;
    EXPECT_EQ(task_executor::selectable(t, with_mode(c.mode), kNoon), c.selected) << c.name;
  }
  // The same task with empty metadata is taken in the table under a missing mode, and here even
  // AutoRun does not admit it: the kind "personal" alone rules it out.
  Task personal = executable_task("p", Json::object());
  personal.status = TaskStatus::Queued;
  personal.task_kind = "personal";
  EXPECT_FALSE(task_executor::selectable(personal, with_mode(AutomationMode::AutoRun), kNoon));
}

// Title, details and mission texts are padded with spaces on purpose: the expected prompt shows
// them trimmed. The start and end are compared word for word because the agent's closing
// TASK_STATUS line, which this prompt asks for, is what later decides the task's outcome.
TEST(TaskExecutorPromptTest, WithAndWithoutMission) {
  Task t = executable_task("t", Json{{"description", "  write hello.txt  "}});
  t.title = " Greeting ";
  Mission m;
  m.title = " Launch ";
  m.goal = " ship it ";
  const std::string with = task_executor::build_task_prompt(t, m);
  EXPECT_TRUE(
      with.starts_with("You are completing one task for the operator, unattended. Nobody is watching, so "
                       "finish it or say precisely why you cannot.\n\nTASK: Greeting\nDETAILS: write "
                       "hello.txt\n\nPARENT MISSION: Launch\nMISSION GOAL: ship it\n\nHOW TO WORK:\n1. "))
      << with;
  EXPECT_TRUE(
      with.ends_with("\nEnd your reply with exactly one line:\nTASK_STATUS: done|blocked \u2014 <one "
                     "sentence>\nUse `done` only if the task is actually finished. Use `blocked` if you need "
                     "a decision, a credential, or anything outside this directory.\n"));
  // Replacing the metadata drops the description, so DETAILS falls back to the task's result,
  // trimmed in the same way.
  t.metadata = Json{{"executable", true}};
  t.result = " from the result ";
  const std::string without = task_executor::build_task_prompt(t, std::nullopt);
  EXPECT_NE(without.find("TASK: Greeting\nDETAILS: from the result\n\nHOW TO WORK:\n"), std::string::npos)
      << without;
  // Searches the whole prompt, so the fixed instructions must not contain the word in capitals
  // either, or this check fails with no mission given.
  EXPECT_EQ(without.find("MISSION"), std::string::npos);
}

// Runs the real ticker against an in-memory world, a temporary folder as the project and the fake
// agent on PATH. A test stores entities and tasks with add(), sets what the agent does with
// scenario(), calls tick(), then reads task(), runs() and the feed.
class TaskExecutorTest : public feed_test::FeedWorldTest {
 protected:
  void SetUp() override {
    FeedWorldTest::SetUp();
    // As configured for a gateway that runs as root, where claude will not skip its permission checks.
    world_.claude_root_permissions = {"acceptEdits", {"Read", "Edit", "Bash"}};
    // Several tests commit for real, so git is probed first. GTEST_SKIP returns from SetUp and
    // keeps the test body from running, which is why ticker_ may stay null after it.
    ProcessOptions version;
    version.program = "git";
    version.args = {"--version"};
    auto probe = run_process_blocking(std::move(version));
    if (!probe || !probe->success()) GTEST_SKIP() << "git is not installed";
    attach_all();
    // The pointers are built on an empty owner: they point at the fixture's members but own
    // nothing, so dropping the ticker deletes neither. The world and services must therefore
    // outlive it. It also means that a change a test makes to services_ after this line is seen by
    // the ticker.
    ticker_ = TaskExecutorTicker::create(
        std::shared_ptr<ControlState>(std::shared_ptr<void>{}, &world_),
        std::shared_ptr<const WorldServices>(std::shared_ptr<void>{}, &services_), 60, clock_);
  }

  // Runs a shell command in the project folder. ASSERT_TRUE needs a void function and leaves just
  // this helper; the caller carries on with the failure recorded.
  void sh(const std::string& command) {
    ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", command};
    o.cwd = repo_.path();
    o.env = scrubbed_environment({"GIT_*"});
    auto r = run_process_blocking(std::move(o));
    ASSERT_TRUE(r && r->success()) << command << ": " << (r ? r->err : r.error().joined());
  }
  // Appends, so tasks keep the order in which a test adds them. The tests about refused folders
  // rely on that to put the runnable task last.
  void add(Entity entity, Task task) {
    world_.entities.write([&](std::vector<Entity>& e) { e.push_back(std::move(entity)); });
    world_.tasks.write([&](std::vector<Task>& t) { t.push_back(std::move(task)); });
  }
  // An AutoRun entity whose folder is the temporary repo. Its id is "e1", so a task straight from
  // executable_task() belongs to it; tests with several entities must change both ids.
  Entity repo_entity() {
    Entity e = with_mode(AutomationMode::AutoRun);
    e.local_path = repo_.path().string();
    return e;
  }
  // Returns a copy taken at this moment, so it has to be read again after another tick. The id
  // must be in the world, since the search result is dereferenced directly.
  Task task(const std::string& id) {
    return world_.tasks.read([&](const std::vector<Task>& tasks) {
      return *std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
    });
  }
  std::vector<ExternalAgentRun> runs() {
    return world_.external_agent_runs.read([](const std::vector<ExternalAgentRun>& r) { return r; });
  }
  // The scenario stays in place until it is replaced and is played by whichever session starts
  // next, a critic's included. Those sessions share one record path.
  void scenario(ordered_json steps) {
    fake_.set_scenario("claude", {{"record", fake_.record_path("claude")}, {"steps", std::move(steps)}});
  }
  // The closing stream line of a session. The fixed values come back in later checks: "s-1" as the
  // run's sessionId, and 0.5 as the cost that each session adds to a mission.
  static ordered_json result(const std::string& text) {
    return {{"out", ordered_json{{"type", "result"},
                                 {"result", text},
                                 {"is_error", false},
                                 {"session_id", "s-1"},
                                 {"total_cost_usd", 0.5}}
                            .dump() +
                        "\n"}};
  }
  // True means a run was started, not that it succeeded. run_one_tick() answers while the session
  // is still going, yet the tests read final states right after this call: run_coro drives the run
  // to its end first.
  bool tick() { return run_coro(ticker_->run_one_tick(kNoon)); }

  // Git takes its identity from these variables and skips the user's and the system's
  // configuration, so signing, hooks or a missing name on the machine cannot change the commits.
  // The prompt is off so that git fails rather than waits for input.
  qv::test::ScopedEnv env_{{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"GIT_AUTHOR_NAME", "t"},           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                           {"GIT_COMMITTER_NAME", "t"},        {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
                           {"GIT_TERMINAL_PROMPT", "0"}};
  qv::test::TempDir repo_;
  qv::test::FakeCliOnPath fake_{{"claude"}};
  // Declared last and so destroyed first, while the folder, the fake program and the base class's
  // world still exist.
  std::shared_ptr<TaskExecutorTicker> ticker_;
};

// The fake's environment is the program's scrubbed one, so its commit names its author itself.
constexpr const char* kCommit =
    "echo hello > hello.txt && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=agent -c "
    "user.email=a@example.invalid "
    "add hello.txt && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=agent -c user.email=a@example.invalid "
    "commit -qm "
    "greeting";

// The whole path in one tick: the task is claimed, the folder's git state is noted, the agent
// commits, and the commit found since then backs up the claim of being done.
// ClaimWithoutChangesIsUnverified is the same run without the commit.
TEST_F(TaskExecutorTest, OneTickRunsTheTaskToCompletionWithEvidence) {
  // The base commit gives the repository a head to measure from; the agent's commit is then the
  // one counted as evidence.
  sh("git init -q . && echo base > base.txt && git add base.txt && git commit -qm base");
  add(repo_entity(), executable_task("t1"));
  scenario({{{"sh", kCommit}}, result("Added it.\nTASK_STATUS: done \u2014 added hello.txt")});

  EXPECT_TRUE(tick());
  EXPECT_FALSE(ticker_->busy());
  const Task t = task("t1");
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Completed);
  EXPECT_EQ(t.progress, 100);
  // The text after the dash in the agent's last line becomes the task's result; the "Added it."
  // before it does not.
  EXPECT_EQ(t.result, "added hello.txt");
  EXPECT_EQ((*t.metadata)["evidence"]["commits"], 1);
  // Attempts are kept as text. The marker holds the tick's time, and activeRunId is emptied rather
  // than removed once the run has ended.
  EXPECT_EQ((*t.metadata)["autoRunAttempts"], "1");
  EXPECT_EQ((*t.metadata)["autoRunAttempted"], "2026-03-01T12:00:00+00:00");
  EXPECT_EQ((*t.metadata)["activeRunId"], "");

  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ((*t.metadata)["lastRunId"], all[0].id);
  EXPECT_EQ(all[0].status, "completed");
  EXPECT_EQ(all[0].workspaceId, "default");
  // Works on a copy, because the baseline holds a commit hash that differs between test runs and
  // has to be taken out before the rest is compared as text. That comparison also pins the key
  // order and the explicit null for a task without a mission.
  Json recorded = all[0].metadata;
  ASSERT_TRUE(recorded.contains("evidenceBaseline"));
  EXPECT_TRUE(recorded["evidenceBaseline"]["head"].is_string()) << "the start a restart judges the run by";
  recorded.erase("evidenceBaseline");
  EXPECT_EQ(recorded.dump(),
            R"({"source":"task-executor","taskId":"t1","missionId":null,"sessionId":"s-1"})");
  // The temporary path may lead through a symbolic link, while a process reports its resolved
  // folder, so the expected side is resolved too.
  EXPECT_EQ(fake_.record("claude")["cwd"], fs::canonical(repo_.path()).string());

  const auto& feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::AgentRunCompleted);
  EXPECT_EQ(feed[0].title, "Executed: Add the greeting file");
  // Done: nothing left to take.
  EXPECT_FALSE(tick());
}

// Another run worked in the folder while the task's run did, and committed: the task's run changed
// nothing, but its folder did. Its evidence is not its own, and the task says so instead of taking the
// other run's commit as its work.
TEST_F(TaskExecutorTest, AnotherRunsCommitInTheSameFolderIsNotTakenAsTheTasksWork) {
  sh("git init -q . && echo base > base.txt && git add base.txt && git commit -qm base");
  add(repo_entity(), executable_task("t1"));
  // The other run's program, holding the folder for the whole of the task's run, commits meanwhile.
  auto folder = open_folder(repo_.path());
  ASSERT_TRUE(folder);
  // Registers a second user of the folder under another run's name. The object lives to the end of
  // the test and so covers the task's run from start to finish. This overlap is what separates the
  // test from OneTickRunsTheTaskToCompletionWithEvidence, where the same commit leads to
  // Completed.
  evidence::FolderUse other = evidence::FolderUse::enter(*folder->fd, "other-run");
  scenario({{{"sh", kCommit}}, result("Nothing to do.\nTASK_STATUS: done")});

  EXPECT_TRUE(tick());
  const Task t = task("t1");
  // A claim that cannot be credited to the run ends as Failed with the outcome NeedsReview, the
  // same pair as a claim with no changes behind it.
  EXPECT_EQ(t.status, TaskStatus::Failed);
  EXPECT_EQ(t.outcome, TaskOutcome::NeedsReview);
  EXPECT_NE(t.result.value_or("").find(evidence::kSharedFolderReason), std::string::npos)
      << t.result.value_or("");
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ((*t.metadata)["evidence"]["commits"], 1) << "the evidence is kept as measured";
}

TEST_F(TaskExecutorTest, ClaimWithoutChangesIsUnverified) {
  sh("git init -q . && echo base > base.txt && git add base.txt && git commit -qm base");
  add(repo_entity(), executable_task("t1"));
  // The agent says it is done but touches nothing, so the folder still stands at the base commit
  // and the claim has no evidence.
  scenario({result("TASK_STATUS: done \u2014 all good")});
  EXPECT_TRUE(tick());
  const Task t = task("t1");
  EXPECT_EQ(t.status, TaskStatus::Failed);
  EXPECT_EQ(t.outcome, TaskOutcome::NeedsReview);
  const auto& feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].title, "Unverified: Add the greeting file");
  EXPECT_FALSE(ticker_->busy());
}

TEST_F(TaskExecutorTest, SpentUsageWindowWaitsAndRefundsTheAttempt) {
  add(repo_entity(), executable_task("t1"));
  // Twenty minutes past noon as Unix seconds, the form in which the agent's stream reports the
  // reset.
  const int64_t resets =
      std::chrono::duration_cast<std::chrono::seconds>(kNoon.time_since_epoch()).count() + 1200;
  scenario({{{"out", ordered_json{{"type", "rate_limit_event"},
                                  {"rate_limit_info", {{"status", "rejected"}, {"resetsAt", resets}}}}
                             .dump() +
                         "\n"}}});
  EXPECT_TRUE(tick());
  EXPECT_FALSE(ticker_->busy());
  Task t = task("t1");
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Queued);
  // The start had counted this attempt. It is taken back and the marker emptied, as a non-blank
  // marker or a count of "2" would keep selectable() from taking the task again.
  EXPECT_EQ((*t.metadata)["autoRunAttempts"], "0");
  EXPECT_EQ((*t.metadata)["autoRunAttempted"], "");
  // The reset at 12:20 plus one minute. Hence the tick at 12:20 below takes nothing and the one at
  // 12:22 does.
  EXPECT_EQ((*t.metadata)["nextAttemptAt"], "2026-03-01T12:21:00+00:00");
  EXPECT_EQ(runs()[0].status, "rate_limited");
  // Held back until then, then taken again.
  EXPECT_FALSE(run_coro(ticker_->run_one_tick(kNoon + std::chrono::minutes(20))));
  scenario({result("TASK_STATUS: done \u2014 ok")});
  EXPECT_TRUE(run_coro(ticker_->run_one_tick(kNoon + std::chrono::minutes(22))));
  t = task("t1");
  ASSERT_TRUE(t.metadata);
  // It would read "2" had the rate-limited attempt not been given back.
  EXPECT_EQ((*t.metadata)["autoRunAttempts"], "1");
}

TEST_F(TaskExecutorTest, BusyFlagIsGivenBackOnFailureAndRefusal) {
  {
    // No `claude` anywhere: the run fails as an outcome and is retried later.
    qv::test::TempDir empty;
    // Replaces the PATH that holds the fake program, for this block alone. It is declared after
    // the empty folder, so PATH is restored before that folder is deleted.
    qv::test::ScopedEnv path{"PATH", empty.path().string()};
    add(repo_entity(), executable_task("t1"));
    EXPECT_TRUE(tick());
  }
  EXPECT_FALSE(ticker_->busy());
  Task t = task("t1");
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Queued);
  // Ten minutes after the tick: a failed start puts the task back in the queue with a delay
  // instead of ending it.
  EXPECT_EQ((*t.metadata)["nextAttemptAt"], "2026-03-01T12:10:00+00:00");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].status, "failed");
  EXPECT_TRUE(runs()[0].error.value_or("").starts_with("The `claude` CLI was not found on PATH."));

  // A task cancelled between the choice and the start: nothing is written and the flag comes back.
  Task cancelled = executable_task("t2");
  // The stored task is Cancelled while the copy given to start_run() still says Queued. That is
  // the state of affairs when a cancel lands after the tick has chosen its task, so start_run()
  // has to look at the world again.
  world_.tasks.write([&](std::vector<Task>& tasks) {
    Task stored = cancelled;
    stored.status = TaskStatus::Cancelled;
    tasks.push_back(stored);
  });
  // A flag of the test's own, already true, because a BusyLease stands for a flag that has been
  // taken. start_run() receives the lease and has to let it go even when it starts nothing.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(run_coro(ticker_->start_run(cancelled, repo_entity(), repo_.path(), BusyLease(flag), kNoon)));
  EXPECT_FALSE(flag->load());
  // Unchanged metadata shows that the refused start did not use up an attempt.
  EXPECT_EQ(task("t2").metadata, cancelled.metadata);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(TaskExecutorTest, BusyFlagIsGivenBackWhenTheRunJobIsDropped) {
  add(repo_entity(), executable_task("t1"));
  // Five seconds is far longer than the test needs to reach the end of the block, so the session
  // is still going when the context is destroyed.
  scenario({{{"sleep_ms", 5000}}, result("TASK_STATUS: done \u2014 ok")});
  {
    // Destroying the context destroys the suspended coroutines along with what their frames hold,
    // the busy lease among them. That is the one way the flag can come back here, as the run does
    // not reach its end.
    boost::asio::io_context io;
    std::optional<bool> started;
    boost::asio::co_spawn(io, ticker_->run_one_tick(kNoon), [&](std::exception_ptr, bool s) { started = s; });
    while (!started) io.run_one();
    // The loop above steps the context until the tick has answered. io.run() would instead wait
    // for the whole session, and nothing would be left to drop.
    ASSERT_TRUE(*started);
    EXPECT_TRUE(ticker_->busy());
    // The runtime goes away with the session under way, as at a gateway stop.
  }
  EXPECT_FALSE(ticker_->busy());
  // A dropped run writes no ending, so the task stays as the start left it.
  EXPECT_EQ(task("t1").status, TaskStatus::InProgress);
}

TEST_F(TaskExecutorTest, StartedLoopTicksAtOnceAndStops) {
  add(repo_entity(), executable_task("t1"));
  scenario({result("TASK_STATUS: done \u2014 ok")});
  boost::asio::io_context io;
  // Unlike tick(), this runs the periodic loop, which takes its time from the fixture's clock_ and
  // not from an argument.
  TaskExecutorTicker::start(ticker_, io.get_executor());
  // The first tick is immediate; the next is a minute away, so the loop then waits on its timer.
  while (task("t1").status != TaskStatus::Completed) io.run_one();
  // Has to come before io.run(): the loop's waiting timer counts as outstanding work and would
  // keep run() from returning.
  ticker_->stop();
  io.run();  // returns once the stopped loop and the finished run have nothing left to do
  EXPECT_FALSE(ticker_->busy());
}

TEST_F(TaskExecutorTest, AnotherHolderOfTheFlagKeepsTicksIdle) {
  add(repo_entity(), executable_task("t1"));
  {
    // Takes the flag as a run would. The lease gives it back at the closing brace, after which the
    // same queued task is taken normally.
    auto lease = ticker_->try_lease();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(ticker_->try_lease());
    EXPECT_FALSE(tick());
    EXPECT_EQ(task("t1").status, TaskStatus::Queued);
  }
  scenario({result("TASK_STATUS: done \u2014 ok")});
  EXPECT_TRUE(tick());
}

TEST_F(TaskExecutorTest, NoTickStartsAnythingWhileARunIsUnderWay) {
  add(repo_entity(), executable_task("t1"));
  world_.tasks.write([&](std::vector<Task>& tasks) { tasks.push_back(executable_task("t2")); });
  // The pause keeps the first session open while the second tick is tried on the same context.
  scenario({{{"sleep_ms", 400}}, result("TASK_STATUS: done \u2014 ok")});
  boost::asio::io_context io;
  std::optional<bool> first;
  boost::asio::co_spawn(io, ticker_->run_one_tick(kNoon),
                        [&](std::exception_ptr, bool started) { first = started; });
  while (!first) io.run_one();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(ticker_->busy());
  std::optional<bool> second;
  boost::asio::co_spawn(io, ticker_->run_one_tick(kNoon),
                        [&](std::exception_ptr, bool started) { second = started; });
  while (!second) io.run_one();
  // t2 is eligible, so false can be put down to the busy flag alone.
  EXPECT_FALSE(*second);
  io.run();
  EXPECT_FALSE(ticker_->busy());
  // The end of a run does not pull in the next task; t2 waits for another tick.
  EXPECT_EQ(task("t2").status, TaskStatus::Queued);
  EXPECT_EQ(runs().size(), 1u);
}

// The entity has no folder setting and no recorded choice, so the executor puts a question in the
// feed in place of a run. The time stored in workspace_asked_at marks it as asked, and the second
// tick adds no second question. The padded name is trimmed in the text.
TEST_F(TaskExecutorTest, UndecidedFolderIsAskedAboutOnce) {
  Entity e = with_mode(AutomationMode::AutoRun);
  e.name = " Acme ";
  add(e, executable_task("t1"));
  EXPECT_FALSE(tick());
  EXPECT_FALSE(tick());
  const auto& feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::EntityWorkspaceNeeded);
  EXPECT_EQ(feed[0].title, "Where should Acme live?");
  EXPECT_EQ(
      feed[0].detail,
      "Does Acme have a repo? If not \u2014 should I just keep it in your local notes, start a new project "
      "folder (I can `git init` it), or do you want to connect GitHub? Work is queued and waiting on your "
      "answer.");
  EXPECT_EQ(world_.entities.read([](const auto& es) { return es[0].setup.workspace_asked_at; }),
            "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(task("t1").status, TaskStatus::Queued);
  EXPECT_TRUE(runs().empty());
}

TEST_F(TaskExecutorTest, FolderSettingsThatAreNoFolders) {
  Entity e = with_mode(AutomationMode::AutoRun);
  // A URL is not a local path, and ~/proj does not exist yet, so both settings are passed over at
  // first.
  e.local_path = "https://example.invalid/repo";
  e.default_workspace_root = "~/proj";
  // Resolves anew at each call and captures the entity by reference. Anything other than a
  // RunFolder in the answer, such as a refusal, becomes nullopt.
  const auto run_folder = [&]() -> std::optional<fs::path> {
    auto resolved = resolve_entity_agent_run_cwd(e, std::nullopt, config::HostSettings{});
    if (const auto* folder = std::get_if<RunFolder>(&resolved)) return folder->cwd;
    return std::nullopt;
  };
  // Neither names a folder here: the entity's notes folder in the mirror is made and used.
  const auto fallback = run_folder();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->string().starts_with(fs::canonical(home_).string() + "/.quorvessan-world/vault/"))
      << *fallback;
  // Once the folder exists the unchanged entity resolves to it, with "~" read as the test's home,
  // so the choice follows the disk at the time of the call.
  fs::create_directories(home_ / "proj");
  EXPECT_EQ(run_folder(), fs::canonical(home_ / "proj"));
  EXPECT_FALSE(workspace_status(e).needs_decision);
  // Periods have a floor of five seconds: 3 becomes 5, while 60 stays. The null world and services
  // are enough here because no tick is run.
  EXPECT_EQ(TaskExecutorTicker::create(nullptr, nullptr, 3)->period_secs(), 5u);
  EXPECT_EQ(TaskExecutorTicker::create(nullptr, nullptr, 60)->period_secs(), 60u);
}

// A task under a mission with a loop configuration gets a second session after the worker's, which
// reviews it. The review is a run record of its own that points back at the worker's run, and its
// verdict is written on the worker's record.
TEST_F(TaskExecutorTest, GoalLoopRunGetsACriticWhoseCostCounts) {
  sh("git init -q . && echo base > base.txt && git add base.txt && git commit -qm base");
  Mission m;
  m.id = "m1";
  m.entity_id = "e1";
  m.title = "Launch";
  m.goal = "ship";
  m.loop_config = MissionLoopConfig{};
  // Has to equal the id of the director stored below, whose prompt opens the critic's.
  m.loop_config->criticDirectorId = "critic";
  world_.missions.write([&](std::vector<Mission>& ms) { ms.push_back(m); });
  Task t = executable_task("t1");
  t.mission_id = "m1";
  add(repo_entity(), t);
  // The persona comes from the world's director store, as start-up attaches it.
  auto directors = std::make_shared<DirectorStore>(db_);
  ASSERT_TRUE(run_coro(directors->init_schema()));
  Director critic;
  critic.id = "critic";
  critic.slug = "critic";
  critic.name = "Critic";
  critic.prompt = "  Be strict.  ";
  ASSERT_TRUE(run_coro(directors->upsert(critic)));
  // Set after the ticker was created, and still in effect because the ticker points at this
  // services_ object.
  services_.directors = directors;
  // Both sessions play this: the worker's status line and the critic's verdict.
  scenario({{{"sh", kCommit}}, result("Added.\nTASK_STATUS: done \u2014 added\nVERDICT: PASS")});
  EXPECT_TRUE(tick());
  EXPECT_FALSE(ticker_->busy());

  EXPECT_EQ(task("t1").status, TaskStatus::Completed);
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].reviewStatus, "reviewed");
  EXPECT_EQ(all[0].reviewVerdict, "pass");
  EXPECT_EQ(all[1].reviewedRunId, all[0].id);
  EXPECT_EQ(all[1].status, "completed");
  EXPECT_EQ(all[1].cwd, all[0].cwd);
  const auto critic_run = fake_.record("claude");
  // The critic ran last, so the shared record holds its start and not the worker's.
  const std::string critic_prompt = critic_run["stdin"];
  // Nobody resumes a review: it leaves no transcript behind (the worker's session does).
  EXPECT_EQ(critic_run["argv"].back(), "--no-session-persistence");
  EXPECT_TRUE(critic_prompt.starts_with("Be strict.\n\n---\n\nYou are a senior reviewer.")) << critic_prompt;
  // The numbers describe the worker's commit: one new file with one line. They are gathered before
  // the critic starts and handed to it in the prompt.
  EXPECT_TRUE(
      critic_prompt.ends_with("## Evidence from the working directory\ncommits: 1\nfiles changed: 1\n"
                              "insertions: 1\ndeletions: 0\nuncommitted changes: none\n"))
      << critic_prompt;
  const auto mission = world_.missions.read([](const std::vector<Mission>& ms) { return ms[0]; });
  ASSERT_TRUE(mission.loop_state);
  // Two sessions at 0.5 each, the worker's and the critic's.
  EXPECT_DOUBLE_EQ(mission.loop_state->costUsd, 1.0);
}

// A run that reports itself blocked has nothing to review, so no second session starts and no
// review status is set. Its own 0.5 is still added to the mission's cost.
TEST_F(TaskExecutorTest, BlockedGoalLoopRunGetsNoCritic) {
  Mission m;
  m.id = "m1";
  m.title = "Launch";
  m.loop_config = MissionLoopConfig{};
  world_.missions.write([&](std::vector<Mission>& ms) { ms.push_back(m); });
  Task t = executable_task("t1");
  t.mission_id = "m1";
  add(repo_entity(), t);
  scenario({result("TASK_STATUS: blocked \u2014 need a key")});
  EXPECT_TRUE(tick());
  EXPECT_EQ(task("t1").status, TaskStatus::Failed);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].reviewStatus, std::nullopt);
  const Mission mission = world_.missions.read([](const std::vector<Mission>& ms) { return ms[0]; });
  ASSERT_TRUE(mission.loop_state);
  EXPECT_DOUBLE_EQ(mission.loop_state->costUsd, 0.5);
}

TEST_F(TaskExecutorTest, EntitiesWithoutAFolderAreBlockedAndTheNextTaskStillRuns) {
  // The notes folder cannot be made: the mirror's root lies under a plain file.
  std::ofstream(home_ / "blocker") << "x";
  // A folder cannot be created beneath a plain file, not even by root, so this failure does not
  // depend on the user running the tests.
  qv::test::ScopedEnv vault{"QUORVESSAN_WORLD_VAULT_ROOT", (home_ / "blocker" / "vault").string()};
  for (const char* id : {"n1", "n2"}) {
    Entity e = with_mode(AutomationMode::AutoRun);
    e.id = std::string("e-") + id;
    e.name = std::string("Notes ") + id;
    // The entity has already chosen its notes folder, so the executor does not ask where it lives
    // and goes on to the folder that cannot be made.
    e.setup.workspace_choice = "vault_only";
    Task t = executable_task(id);
    t.entity_id = e.id;
    add(e, t);
  }
  Entity runnable = repo_entity();
  // Added last, so the single tick has to get past both blocked tasks to reach t3.
  world_.entities.write([&](std::vector<Entity>& es) { es.push_back(runnable); });
  world_.tasks.write([&](std::vector<Task>& ts) { ts.push_back(executable_task("t3")); });
  scenario({result("TASK_STATUS: done \u2014 ok")});

  EXPECT_TRUE(tick());
  for (const char* id : {"n1", "n2"}) {
    const Task t = task(id);
    EXPECT_EQ(t.status, TaskStatus::Queued) << id;
    // The task stays queued, but the marker keeps later ticks from taking it, as the
    // attempted_marker case of the selection table shows.
    EXPECT_EQ((*t.metadata)["autoRunAttempted"], "no_cwd") << id;
  }
  const auto& feed = world_.operator_feed.unlocked();
  // A lower bound, since the run of t3 may add its own event after the two blocks.
  ASSERT_GE(feed.size(), 2u);
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::TaskBlocked);
  EXPECT_EQ(feed[0].title, "Blocked: Add the greeting file");
  EXPECT_EQ(
      feed[0].detail,
      "Cannot run this task automatically: 'Notes n1' has no local project directory configured. Set the "
      "entity's local path and re-queue the task.");
  EXPECT_EQ(feed[1].taskId, "n2");
  EXPECT_EQ(task("t3").status, TaskStatus::Completed);
}

TEST_F(TaskExecutorTest, AFolderTheHostGateRefusesStartsNoRunEvenWhenStoredBeforeIt) {
  fs::create_directories(home_ / ".ssh");
  // One place a folder can be set on an entity: its own local path or the repository path in its
  // setup. An empty string leaves that setting untouched, so each row tries one of them.
  struct Stored {
    std::string local_path;
    std::string repo_path;
  };
  // (A folder in the data folder is the entity's notes to the workspace status: the executor asks
  // where the entity lives instead, and starts nothing either.)
  const std::vector<Stored> refused = {
      {(home_ / ".ssh").string(), ""}, {home_.string(), ""}, {"/etc", ""}, {"", "/usr/bin"}};
  for (size_t i = 0; i < refused.size(); ++i) {
    Entity e = with_mode(AutomationMode::AutoRun);
    e.id = "e-r" + std::to_string(i);
    e.name = "Refused " + std::to_string(i);
    if (!refused[i].local_path.empty()) e.local_path = refused[i].local_path;
    if (!refused[i].repo_path.empty()) e.setup.repo_path = refused[i].repo_path;
    Task t = executable_task("r" + std::to_string(i));
    t.entity_id = e.id;
    add(e, t);
  }
  // Comes after the refused tasks, so its completion shows that a refusal does not end the tick.
  add(repo_entity(), executable_task("t-ok"));
  scenario({result("TASK_STATUS: done \u2014 ok")});

  EXPECT_TRUE(tick());
  for (size_t i = 0; i < refused.size(); ++i) {
    const Task t = task("r" + std::to_string(i));
    ASSERT_TRUE(t.metadata);
    EXPECT_EQ(t.status, TaskStatus::Queued) << i;
    // This marker differs from "no_cwd": a folder was set here but is not allowed, and the feed
    // text accordingly asks for another folder instead of a missing path.
    EXPECT_EQ((*t.metadata)["autoRunAttempted"], "folder_refused") << i;
  }
  const auto& feed = world_.operator_feed.unlocked();
  ASSERT_GE(feed.size(), refused.size());
  EXPECT_EQ(feed[0].detail,
            "Cannot run this task automatically: the folder set for 'Refused 0' is not one its runs may use. "
            "Choose "
            "another folder for it and re-queue the task.");
  // The one run of the tick is the task in a folder the gate admits.
  EXPECT_EQ(task("t-ok").status, TaskStatus::Completed);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(fake_.record("claude")["cwd"], fs::canonical(repo_.path()).string());
}

TEST_F(TaskExecutorTest, TasksOfWorkspacesTheHostRuleRefusesAreBlockedWithTheReason) {
  // Allows the workspace "partner" and makes the repo the one run root. Both entities below use
  // that same folder, so the owner alone decides which task runs.
  ticker_->set_host_settings(config::HostSettings{{"partner"}, {repo_.path().string()}});
  for (const char* owner : {"acme", "partner"}) {
    Entity e = repo_entity();
    e.id = std::string("e-") + owner;
    e.owner = owner;
    Task t = executable_task(std::string("t-") + owner);
    t.entity_id = e.id;
    add(e, t);
  }
  scenario({result("TASK_STATUS: done \u2014 ok")});

  EXPECT_TRUE(tick());
  const Task refused = task("t-acme");
  EXPECT_EQ(refused.status, TaskStatus::Queued);
  EXPECT_EQ((*refused.metadata)["autoRunAttempted"], "host_not_allowed");
  EXPECT_EQ(task("t-partner").status, TaskStatus::Completed);
  EXPECT_EQ(fake_.record("claude")["cwd"], fs::canonical(repo_.path()).string());
  const auto& feed = world_.operator_feed.unlocked();
  ASSERT_GE(feed.size(), 1u);
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::TaskBlocked);
  EXPECT_EQ(feed[0].taskId, "t-acme");
  EXPECT_EQ(
      feed[0].detail,
      "Cannot run this task automatically: Running programs or reading files on this computer is reserved to "
      "the operator and to the workspaces named in [host] allowed_workspaces.");
  // Blocked once, not at every tick.
  EXPECT_FALSE(tick());
  // feed is a reference to the live list, so this count also covers the second tick.
  EXPECT_EQ(std::count_if(feed.begin(), feed.end(),
                          [](const OperatorFeedEvent& e) { return e.taskId == "t-acme"; }),
            1);
}

TEST_F(TaskExecutorTest, BrowserTaskGetsItsServerConfiguration) {
  add(repo_entity(), executable_task("t1", Json{{"actionKind", "browser"}}));
  scenario({result("TASK_STATUS: done \u2014 browsed")});
  // Without a display the browser cannot open a window.
  std::optional<qv::test::ScopedEnv> display;
  // emplace() first destroys the previous ScopedEnv, which restores the old values, and then
  // applies the new ones. The list type is spelled out because a braced list cannot be deduced
  // through emplace(). nullopt unsets a variable.
  display.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"XAUTHORITY", std::nullopt}});
  EXPECT_TRUE(tick());
  const auto argv = fake_.record("claude")["argv"];
  const std::string run_id = runs()[0].id;
  const fs::path root = home_ / ".quorvessan-world";
  // The file and the artifacts folder carry the run's id, so two browser runs do not share them;
  // the browser profile folder has no id in its path and is the same for both.
  const fs::path file = root / "mcp" / ("browser-" + run_id + ".json");
  auto at = std::find(argv.begin(), argv.end(), "--mcp-config");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), file.string());
  const Json doc = Json::parse(mirror_test::read_file(file));
  const Json& server = doc["mcpServers"]["browser"];
  EXPECT_EQ(server["args"], Json::array({"mcp-browser"}));
  EXPECT_EQ(server["env"]["QUORVESSAN_WORLD_BROWSER_PROFILE_DIR"], (root / "browser-profile").string());
  EXPECT_EQ(server["env"]["QUORVESSAN_WORLD_BROWSER_ARTIFACT_DIR"], (root / "artifacts" / run_id).string());
  EXPECT_EQ(server["env"]["QUORVESSAN_WORLD_BROWSER_HEADLESS"], "1");
  EXPECT_FALSE(server["env"].contains("DISPLAY"));
  // Chromium refuses its sandbox to root; as root the program allows only the tools named to it.
  const bool as_root = ::geteuid() == 0;
  // The default "<unset>" tells a missing key from an empty value, so without root the key must be
  // absent.
  EXPECT_EQ(server["env"].value("QUORVESSAN_WORLD_BROWSER_NO_SANDBOX", "<unset>"), as_root ? "1" : "<unset>");
  if (as_root) {
    auto allowed = std::find(argv.begin(), argv.end(), "--allowedTools");
    ASSERT_NE(allowed, argv.end());
    // The tools come from the fixture's root permissions with the browser's own tool appended;
    // without it the agent could not call the server it was given.
    EXPECT_EQ(*(allowed + 1), "Read,Edit,Bash,mcp__browser__browser");
  }
  // Browser work changes no files and is not downgraded for it.
  EXPECT_EQ(task("t1").status, TaskStatus::Completed);

  // With a display the window opens on it: the agent's scrubbed environment lacks the display, so
  // the server's own carries it.
  display.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
      {"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", std::nullopt}, {"XAUTHORITY", "/tmp/qv-xauthority"}});
  world_.tasks.write([&](std::vector<Task>& ts) {
    ts.push_back(executable_task("t3", Json{{"actionKind", "browser"}}));
  });
  EXPECT_TRUE(tick());
  // Runs are appended, so the last one belongs to the tick just made.
  const std::string windowed_run = runs().back().id;
  const Json windowed =
      Json::parse(mirror_test::read_file(root / "mcp" / ("browser-" + windowed_run + ".json")));
  const Json& windowed_env = windowed["mcpServers"]["browser"]["env"];
  EXPECT_EQ(windowed_env["QUORVESSAN_WORLD_BROWSER_HEADLESS"], "0");
  EXPECT_EQ(windowed_env["DISPLAY"], ":7");
  EXPECT_EQ(windowed_env["XAUTHORITY"], "/tmp/qv-xauthority");

  // Where the artifacts folder cannot be made, the run goes on without the server.
  fs::remove_all(root / "artifacts");
  // A plain file under the folder's name makes creating the artifacts folder fail. The temporary
  // stream closes at the end of the statement, before the tick.
  std::ofstream(root / "artifacts") << "x";
  world_.tasks.write([&](std::vector<Task>& ts) {
    ts.push_back(executable_task("t2", Json{{"actionKind", "browser"}}));
  });
  EXPECT_TRUE(tick());
  const auto again = fake_.record("claude")["argv"];
  // Leaving the option out is how the run goes on without the server; the task still completes.
  EXPECT_EQ(std::find(again.begin(), again.end(), "--mcp-config"), again.end());
  EXPECT_EQ(task("t2").status, TaskStatus::Completed);
}

}  // namespace
}  // namespace qv::gateway
