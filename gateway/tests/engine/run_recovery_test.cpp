// Start-up recovery of cut-off coding-agent sessions, with a fake `claude` on PATH.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "gateway/src/config/host_access.hpp"
#include "gateway/src/engine/run_recovery.hpp"
#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/world/recovery.hpp"
#include "gateway/tests/world/state_feed_support.hpp"
#include "testing/fake_cli.hpp"
#include "testing/log_capture.hpp"

namespace qv::gateway {
namespace {

using nlohmann::ordered_json;

// Both fixture and expectations use this fixed time, one hour after the seeded startedAt of 13:00.
// No test here moves the clock, so completedAt can be compared for equality, and a retry 600
// seconds later is exactly 14:10:00Z.
const Timestamp kNow = *parse_rfc3339("2026-03-03T14:00:00Z");

// The session is Json rather than text so that a test can seed records that are malformed in
// different ways: null leaves the sessionId key out, while "   " or 42 is stored as given. An
// empty source likewise leaves its key out. cwd is not set here because seed() fills it in.
ExternalAgentRun interrupted(std::string id, Json session, std::string source,
                             std::optional<std::string> task_id, std::string provider = "claude") {
  ExternalAgentRun r;
  r.id = std::move(id);
  r.provider = std::move(provider);
  r.prompt = "Build the landing page";
  r.status = "interrupted";
  r.error = "Gateway restarted mid-run; this session will be resumed.";
  r.taskId = std::move(task_id);
  r.startedAt = "2026-03-03T13:00:00Z";
  r.metadata = Json::object();
  if (!session.is_null()) r.metadata["sessionId"] = session;
  if (!source.empty()) r.metadata["source"] = source;
  // What the executor records at every run's start: here, a folder that is no git work tree.
  if (source == "task-executor") r.metadata["evidenceBaseline"] = nullptr;
  return r;
}

// Takes the run by value, so the caller's record is unchanged. Only the status differs: the error
// text and metadata from interrupted() stay as they were.
ExternalAgentRun with_status(ExternalAgentRun r, std::string status) {
  r.status = std::move(status);
  return r;
}

// The task always names run r1 as its active run, so a test that seeds another run id has to
// replace the metadata. The attempt count is text, as it is in the metadata: "1" still leaves a
// retry, "2" makes the next failure final.
Task in_progress(std::string id, std::string attempts) {
  Task t;
  t.id = std::move(id);
  t.title = "Landing page";
  t.status = TaskStatus::InProgress;
  t.metadata = Json{{"autoRunAttempts", std::move(attempts)},
                    {"activeRunId", "r1"},
                    {"autoRunAttempted", "2026-03-03T13:00:00Z"}};
  return t;
}

// Each test writes runs and tasks into an in-memory world, lets recovery work on it against the
// fake program, and then reads back copies of the records. The same manual clock goes to the
// resume options and to the release, so both stamp the same time.
class RunRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_shared<ControlState>();
    // As configured for a gateway that runs as root, where claude will not skip its permission checks.
    world_->claude_root_permissions = {"acceptEdits", {"Read", "Edit", "Bash"}};
    clock_ = std::make_shared<ManualClock>(kNow);
    options_.clock = clock_;
    options_.min_idle = std::chrono::milliseconds(2000);
  }
  // The fake prints one JSON result line and exits with the given code. It also writes its argv,
  // stdin and cwd to the record file, which is how a test learns whether, and with what, the
  // program was started. The closing newline ends the line for a reader that works line by line.
  void scenario(const std::string& result_text, int exit_code = 0) {
    fake_.set_scenario(
        "claude",
        {{"record", fake_.record_path("claude")},
         {"steps",
          {{{"out", ordered_json{{"type", "result"}, {"result", result_text}, {"session_id", "s-1"}}.dump() +
                        "\n"}}}},
         {"exit", exit_code}});
  }
  // Replaces both lists completely, so a table-driven test can call it once per case with nothing
  // carried over from the case before.
  void seed(std::vector<ExternalAgentRun> runs, std::vector<Task> tasks = {}) {
    // Every run gets an existing folder as its cwd, whatever the caller put there. A test that
    // needs another folder must write it after seeding.
    for (auto& r : runs) r.cwd = fake_.dir().string();
    world_->external_agent_runs.rewrite_all([&](auto& l) { l = std::move(runs); });
    world_->tasks.write([&](auto& l) { l = std::move(tasks); });
  }
  // Resumes, runs every background session to its end, then releases.
  size_t recover() {
    // The context is local and io.run() returns only when no work is left, so the release below
    // sees the final state of each resumed session. The returned number counts sessions that were
    // started again, not those that succeeded: a resume that fails still counts as one.
    boost::asio::io_context io;
    const size_t resumed = resume_interrupted(world_, nullptr, io.get_executor(), options_);
    io.run();
    // Default host settings let an operator's run, one with a blank workspaceId, go on in the
    // fake's folder. Tests about the host rule therefore build their own gate instead of calling
    // recover().
    feed_test::run([this]() -> boost::asio::awaitable<void> {
      co_await release_unresumable_runs(*world_, services_, policy::HostGate(config::HostSettings{}),
                                        *clock_);
    }());
    return resumed;
  }
  // Returns a copy taken at the time of the call, so fetch it again after any step that changes
  // the world. An unknown id fails the test but still returns an empty record, which lets the
  // remaining checks run and report.
  ExternalAgentRun run(const std::string& id) {
    for (const auto& r : world_->external_agent_runs.copy())
      if (r.id == id) return r;
    ADD_FAILURE() << "no run " << id;
    return {};
  }
  // Works as run() does: a snapshot copy, or a recorded failure and an empty task.
  Task task(const std::string& id) {
    for (const auto& t : world_->tasks.copy())
      if (t.id == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  // Declared first, so it is built before the world and destroyed after it: the fake program is in
  // place for as long as the other members exist.
  qv::test::FakeCliOnPath fake_{{"claude"}};
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<ManualClock> clock_;
  WorldServices services_;
  ResumeOptions options_;
};

TEST_F(RunRecoveryTest, ResumesTheExecutorsSessionAndUpdatesItsTask) {
  scenario("Finished the page.\nTASK_STATUS: done");
  seed({interrupted("r1", "s-1", "task-executor", "t1")}, {in_progress("t1", "1")});
  EXPECT_EQ(recover(), 1u);

  const auto argv = fake_.record("claude")["argv"];
  std::vector<std::string> args(argv.begin(), argv.end());
  auto resume = std::find(args.begin(), args.end(), "--resume");
  // Must be an ASSERT: the next line reads the element after the match, which would be out of
  // range if the flag were absent.
  ASSERT_NE(resume, args.end());
  EXPECT_EQ(*(resume + 1), "s-1");
  // The resumed session gets the preamble followed by the original prompt on stdin, not on the
  // command line. The comparison is exact, so a change in the spacing between the two parts fails
  // here.
  EXPECT_EQ(fake_.record("claude")["stdin"],
            std::string(kResumePreamble) + "\n\nThe original task was:\nBuild the landing page");
  EXPECT_EQ(fake_.record("claude")["cwd"], fake_.dir().string());

  const auto r = run("r1");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.output, "Finished the page.\nTASK_STATUS: done");
  // The seeded record carried the "restarted mid-run" error. A completed run must not keep it.
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.completedAt, format_rfc3339(kNow));
  // The task is completed because the output ends in the TASK_STATUS line and the run belongs to
  // the executor. The next test shows the same output leaving the task alone for another source.
  EXPECT_EQ(task("t1").status, TaskStatus::Completed);
  EXPECT_FALSE(world_->agent_processes.is_running("r1"));
}

TEST_F(RunRecoveryTest, WhichRunsAreResumedReleasedOrLeftAlone) {
  scenario("done\nTASK_STATUS: done");
  // One row gives the seeded run and the attempts of its task, then the state expected of both
  // afterwards. An empty why goes with rows in which no run is released.
  struct Case {
    const char* name;
    ExternalAgentRun run;
    std::string attempts;  // of task t1
    size_t resumed;
    std::string run_status;
    TaskStatus task_status;
    std::optional<std::string> next_attempt_at;
    std::string why;  // the reason logged for a released run
  };
  // This is 14:10:00Z, ten minutes after the fixed clock. It applies to the first attempt only; a
  // task on its second attempt fails and gets no next time.
  const std::string retry_at = format_rfc3339(kNow + std::chrono::seconds(600));
  // The rows separate three kinds of unusable session id, each with its own logged reason: absent,
  // blank and not text. They also fix the limits of the release: another provider's run stays
  // interrupted, and a run still marked running is released here only when its source is the
  // executor.
  const std::vector<Case> cases = {
      {"resumed, another source: the task is not touched", interrupted("r1", "s-1", "entity-run", "t1"), "1",
       1, "completed", TaskStatus::InProgress, std::nullopt, ""},
      {"blank id of the executor, first attempt: released and queued again",
       interrupted("r1", "   ", "task-executor", "t1"), "1", 0, "failed", TaskStatus::Queued, retry_at,
       "the session id on record is blank"},
      {"no id of the executor, second attempt: released and failed",
       interrupted("r1", Json(), "task-executor", "t1"), "2", 0, "failed", TaskStatus::Failed, std::nullopt,
       "no session id on record"},
      {"an id that is no text", interrupted("r1", 42, "task-executor", "t1"), "1", 0, "failed",
       TaskStatus::Queued, retry_at, "the session id on record is no text"},
      {"another provider", interrupted("r1", "s-1", "task-executor", "t1", "opencode"), "1", 0, "interrupted",
       TaskStatus::InProgress, std::nullopt, ""},
      {"executor's run still marked running, no id",
       with_status(interrupted("r1", Json(), "task-executor", "t1"), "running"), "1", 0, "failed",
       TaskStatus::Queued, retry_at, "no session id on record"},
      {"another source's run still marked running: left to the world's recovery",
       with_status(interrupted("r1", Json(), "entity-run", "t1"), "running"), "1", 0, "running",
       TaskStatus::InProgress, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left by an earlier case would make it look as if the program had run in this one.
    // Removing a file that does not exist is no error, so the first case needs no special
    // handling.
    std::filesystem::remove(fake_.record_path("claude"));
    seed({c.run}, {in_progress("t1", c.attempts)});
    // Created anew for each case, so the search below cannot match a line logged for an earlier
    // row.
    const qv::test::LogCapture log("quorvessan_world::agent_sessions", spdlog::level::info);
    EXPECT_EQ(recover(), c.resumed);
    // One line per released run says why it could not be resumed.
    const int released = log.find("released a cut-off run that cannot be resumed run_id=r1");
    // The fake exits with 0 in this test, so a failed run can only come from a release. That is
    // why the log line must be there exactly when the run failed.
    EXPECT_EQ(released >= 0, c.run_status == "failed") << log.text();
    if (released >= 0) {
      // Compares the whole line, including the task id and the reason, so a change to the log
      // format shows up here.
      EXPECT_EQ(log.lines()[released],
                "released a cut-off run that cannot be resumed run_id=r1 task_id=t1 reason=" + c.why);
    }
    EXPECT_EQ(fake_.record("claude").is_null(), c.resumed == 0) << "the program ran iff a run was resumed";

    const auto r = run("r1");
    EXPECT_EQ(r.status, c.run_status);
    const auto t = task("t1");
    EXPECT_EQ(t.status, c.task_status);
    EXPECT_EQ(meta_marker(t, "nextAttemptAt"), c.next_attempt_at);
    // Queued alone is not enough: with the old autoRunAttempted mark still in place the task would
    // wait in the queue without being picked.
    if (t.status == TaskStatus::Queued) {
      EXPECT_EQ(meta_marker(t, "autoRunAttempted"), std::nullopt) << "the executor may run it again";
    }
    if (c.run_status == "failed") {
      EXPECT_EQ(r.error, std::string(kReleasedRunError));
      EXPECT_EQ(r.completedAt, format_rfc3339(kNow));
      // The task's result has to tell its reader why the work stopped, not only the run's own
      // error.
      EXPECT_NE(t.result.value_or("").find("interrupted by a gateway restart"), std::string::npos)
          << t.result.value_or("(none)");
    }
  }
}

// The configuration may change while the gateway is down: a session the host rule no longer lets run
// here is released with the rule's reason instead of being resumed.
TEST_F(RunRecoveryTest, ASessionTheHostRuleNowRefusesIsReleasedNotResumed) {
  scenario("done\nTASK_STATUS: done");
  const std::string folder = fake_.dir().string();
  // The parent of the fake's folder. Used as a run root it contains the run's cwd, so that row is
  // allowed, whereas the root folder/elsewhere lies beside the cwd's own level and does not
  // contain it.
  const std::string outside_roots = fake_.dir().parent_path().string();
  struct Case {
    const char* name;
    std::string workspace;
    std::string cwd;  // empty: the fake program's folder
    config::HostSettings host;
    bool resumed;
    std::string reason;  // a part of the run's error when released
  };
  // Default host settings refuse a run that has a workspace but allow one with a blank workspace,
  // unless its folder is a system folder. A named workspace needs both to be on the list and to
  // have its cwd under a run root.
  const std::vector<Case> cases = {
      {"a workspace the host is now closed to",
       "ws-guest",
       "",
       {},
       false,
       std::string(config::kHostUseRefused)},
      {"an allowed workspace whose folder is no longer under a run root",
       "ws-guest",
       "",
       {.allowed_workspaces = {"ws-guest"}, .run_roots = {folder + "/elsewhere"}},
       false,
       "run_roots"},
      {"an allowed workspace in its run root",
       "ws-guest",
       "",
       {.allowed_workspaces = {"ws-guest"}, .run_roots = {outside_roots}},
       true,
       ""},
      {"the operator in a system folder", "", "/etc", {}, false, "a system folder"},
      {"the operator in its own folder", "", "", {}, true, ""},
  };
  // A run is judged whatever it was left as: interrupted (a clean stop), or still marked live by a
  // kill, of the task executor or of an entity's own runs.
  struct Left {
    const char* status;
    const char* source;
  };
  // Each of the five cases above runs with each of these leftovers, fifteen combinations in all.
  // The host rule's verdict must not depend on how the run was left.
  const Left lefts[] = {
      {"interrupted", "task-executor"}, {"running", "task-executor"}, {"running", "entity-run"}};
  for (const auto& c : cases) {
    for (const auto& left : lefts) {
      SCOPED_TRACE(std::string(c.name) + ", left " + left.status + " by " + left.source);
      std::filesystem::remove(fake_.record_path("claude"));
      ExternalAgentRun r = interrupted("r1", "s-1", left.source, "t1");
      r.status = left.status;
      r.workspaceId = c.workspace;
      Task t1 = in_progress("t1", "1");
      // An entity's run is linked the other way round: the run names no task, and the task points
      // to the run through external_id. Recovery has to find the task from that side.
      if (std::string_view(left.source) == "entity-run") {
        r.taskId.reset();
        t1.task_kind = "external-agent-run";
        t1.external_id = "r1";
      }
      seed({r}, {t1});
      if (!c.cwd.empty()) {
        // Has to come after seed(), which sets every run's cwd to the fake's folder.
        world_->external_agent_runs.write(
            [&](RowEditor<ExternalAgentRun>& runs) { runs.find("r1")->cwd = c.cwd; });
      }
      const qv::test::LogCapture log("quorvessan_world::agent_sessions", spdlog::level::info);
      // Start-up's order: the release, the recovery of what was left live, then the sessions to resume.
      feed_test::run([&]() -> boost::asio::awaitable<void> {
        // The release goes first here, unlike in recover(), so the host rule judges runs still
        // marked running before the restart recovery changes their state. A refused run is then
        // already failed when the resume looks for work.
        co_await release_unresumable_runs(*world_, services_, policy::HostGate(c.host), *clock_);
        co_await recover_after_restart(*world_, services_, 3, *clock_);
      }());
      boost::asio::io_context io;
      EXPECT_EQ(resume_interrupted(world_, nullptr, io.get_executor(), options_), c.resumed ? 1u : 0u);
      io.run();
      EXPECT_EQ(fake_.record("claude").is_null(), !c.resumed)
          << "the program ran iff the session was resumed";

      const ExternalAgentRun after = run("r1");
      const Task t = task("t1");
      if (c.resumed) {
        EXPECT_EQ(after.status, "completed");
        // An entity run's task is settled by the run's own job, which this test does not start.
        if (std::string_view(left.source) == "task-executor") {
          EXPECT_EQ(t.status, TaskStatus::Completed);
        }
        continue;
      }
      EXPECT_EQ(after.status, "failed");
      const std::string error = after.error.value_or("");
      // rfind with position 0 tests for a prefix: it returns 0 only if the error starts with that
      // text. A refusal by the host rule uses this prefix, while a run with an unusable session id
      // gets kReleasedRunError.
      EXPECT_EQ(error.rfind(kNotResumedPrefix, 0), 0u) << error;
      const int logged = log.find("released a cut-off run that cannot be resumed run_id=r1");
      // Stops the test when nothing was logged, since the result is used as an index just below
      // and would be negative.
      ASSERT_GE(logged, 0) << log.text();
      EXPECT_NE(log.lines()[logged].find("reason=the host rule refuses it: "), std::string::npos)
          << log.lines()[logged];
      EXPECT_NE(log.lines()[logged].find(c.reason), std::string::npos) << log.lines()[logged];
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      // For an entity's run only this much is fixed: the task is no longer in progress. The exact
      // status is checked for the executor alone.
      EXPECT_NE(t.status, TaskStatus::InProgress) << "nothing holds the task any more";
      if (std::string_view(left.source) == "task-executor") {
        EXPECT_EQ(t.status, TaskStatus::Queued)
            << "the executor's own rules decide the task, as for any release";
        EXPECT_NE(t.result.value_or("").find(c.reason), std::string::npos) << t.result.value_or("(none)");
      }
    }
  }
}

// A cut-off run whose program was ended before it began its session: the record names the session,
// the program holds no conversation for it. The resume fails with that reason and starts nothing in
// its place; the task goes by its retry rules as after any release.
TEST_F(RunRecoveryTest, AResumeOfASessionNeverBegunFailsItsRunAndTheTaskGoesByItsRules) {
  const std::string retry_at = format_rfc3339(kNow + std::chrono::seconds(600));
  const std::string missing = "0b7e4a1c-2d3f-4e5a-9b6c-7d8e9f0a1b2c";
  struct Case {
    const char* name;
    std::string source;
    std::string attempts;
    TaskStatus task_status;
    std::optional<std::string> next_attempt_at;
  };
  const std::vector<Case> cases = {
      {"the executor's, first attempt: queued again", "task-executor", "1", TaskStatus::Queued, retry_at},
      {"the executor's, second attempt: failed", "task-executor", "2", TaskStatus::Failed, std::nullopt},
      {"an entity's own run: its task fails with it", "entity-run", "1", TaskStatus::Failed, std::nullopt},
  };
  // Each start of the fake program appends one line here, so the file counts starts. A resume that
  // fell back to a fresh session would leave two lines.
  const std::filesystem::path journal = fake_.dir() / "sessions-started";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journal);
    // The journal step comes first so that a start is counted before the steps that report the
    // absent conversation and the exit with code 1.
    ordered_json steps = ordered_json::array({{{"sh", "echo started >> '" + journal.string() + "'"}}});
    for (auto& step : qv::test::claude_no_conversation_steps(missing)) steps.push_back(step);
    fake_.set_scenario("claude", {{"record", fake_.record_path("claude")}, {"steps", steps}, {"exit", 1}});
    Task t1 = in_progress("t1", c.attempts);
    // Here the run also keeps its taskId, so the two records point to each other. The executor's
    // retry rules still do not apply: the task fails on its first attempt.
    if (c.source == "entity-run") {
      t1.task_kind = "external-agent-run";
      t1.external_id = "r1";
    }
    seed({interrupted("r1", missing, c.source, "t1")}, {t1});
    const qv::test::LogCapture log("quorvessan_world::agent_sessions", spdlog::level::info);
    // One session was started again, though it then fails. The release that follows inside
    // recover() must leave that result as it is, which the exact error text below confirms.
    EXPECT_EQ(recover(), 1u);

    EXPECT_EQ(qv::test::read_text_file(journal), "started\n")
        << "one program, the resume; nothing in its place";
    const auto r = run("r1");
    EXPECT_EQ(r.status, "failed");
    // The full text is the common prefix plus the specific reason. The task's result must hold the
    // same reason, so that either record explains the failure.
    EXPECT_EQ(r.error, std::string(kNotResumedPrefix) + std::string(kSessionNotFoundError));
    const Task t = task("t1");
    EXPECT_EQ(t.status, c.task_status);
    EXPECT_EQ(meta_marker(t, "nextAttemptAt"), c.next_attempt_at);
    EXPECT_NE(t.result.value_or("").find(std::string(kSessionNotFoundError)), std::string::npos)
        << t.result.value_or("");
    EXPECT_GE(log.find("could not resume a cut-off run run_id=r1 task_id=t1 reason=" +
                       std::string(kNotResumedPrefix)),
              0)
        << log.text();
  }
}

// The run has no taskId, so only the task's external_id ties them together. If the release
// followed taskId alone, task t9 would stay in progress with nothing working on it.
TEST_F(RunRecoveryTest, ABlankSessionOfAnotherSourceDoesNotHoldItsTask) {
  ExternalAgentRun r = interrupted("r1", " ", "entity-run", std::nullopt);
  Task linked;
  linked.id = "t9";
  linked.title = "External run";
  linked.status = TaskStatus::InProgress;
  linked.task_kind = "external-agent-run";
  linked.external_id = "r1";
  linked.metadata = Json{{"resumePending", "true"}};
  seed({r}, {linked});
  EXPECT_EQ(recover(), 0u);
  EXPECT_EQ(run("r1").status, "failed");
  const Task t = task("t9");
  EXPECT_EQ(t.status, TaskStatus::Failed);
  // A resumePending mark left behind would announce a resume that is not going to happen.
  EXPECT_EQ(meta_marker(t, "resumePending"), std::nullopt);
}

TEST_F(RunRecoveryTest, AResumedExecutorRunHoldsTheBusyFlagOnEveryPath) {
  struct Case {
    const char* name;
    std::string source;
    int exit_code;
    int tries_expected;  // the executor is busy for the first two tries
  };
  // The executor's rows expect three tries: two refusals, then the lease. That holds whether the
  // program exits with 0 or 3, because the flag must be given back on failure too. A run of
  // another source never asks for the lease.
  const std::vector<Case> cases = {
      {"completes", "task-executor", 0, 3},
      {"program fails", "task-executor", 3, 3},
      {"not the executor's run: no flag", "entity-run", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario("partial", c.exit_code);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    int tries = 0;
    bool held_while_running = false;
    // Keeps the wait between refused tries at one millisecond, so the two refusals barely slow the
    // test.
    options_.claim_retry = std::chrono::milliseconds(1);
    // Refuses twice, then sets the flag and hands it to a lease. The lease shares ownership of the
    // flag and clears it when it ends, which the check after the loop relies on.
    options_.lease_busy = [&]() -> std::optional<BusyLease> {
      if (++tries < 3) return std::nullopt;
      flag->store(true);
      return BusyLease(flag);
    };
    // Watches the flag while the program runs.
    fake_.set_scenario("claude", {{"steps", {{{"sleep_ms", 50}}, {{"out", "x\n"}}}}, {"exit", c.exit_code}});
    seed({interrupted("r1", "s-1", c.source, "t1")}, {in_progress("t1", "1")});
    // The context is stepped one handler at a time so that the flag can be sampled in between. A
    // plain io.run() would show only the end, when the flag has already been given back. The
    // fake's 50 ms sleep leaves room for a sample while it is running.
    boost::asio::io_context io;
    resume_interrupted(world_, nullptr, io.get_executor(), options_);
    while (io.run_one()) held_while_running = held_while_running || flag->load();
    EXPECT_EQ(tries, c.tries_expected);
    EXPECT_EQ(held_while_running, c.tries_expected != 0);
    EXPECT_FALSE(flag->load()) << "given back";
    if (c.tries_expected) {
      const Task t = task("t1");
      EXPECT_NE(t.status, TaskStatus::InProgress);
      EXPECT_EQ(run("r1").status, c.exit_code == 0 ? "completed" : "failed");
    }
  }
}

TEST_F(RunRecoveryTest, TheExecutorIsBusyWhileItsTaskIsResumed) {
  auto ticker = TaskExecutorTicker::create(world_, nullptr, 5, clock_);
  // The lambda holds its own reference to the ticker, so the ticker lives as long as the options
  // do. Here the lease comes from the real executor flag, not from a hand-made one as in the test
  // before.
  options_.lease_busy = [ticker] { return ticker->try_lease(); };
  fake_.set_scenario("claude", {{"steps", {{{"sleep_ms", 50}}, {{"out", "x\n"}}}}});
  seed({interrupted("r1", "s-1", "task-executor", "t1")}, {in_progress("t1", "1")});
  boost::asio::io_context io;
  resume_interrupted(world_, nullptr, io.get_executor(), options_);
  bool busy_while_running = false;
  bool tick_ran_a_second = false;
  while (io.run_one()) {
    // The try below makes sense only while the flag is taken. On a free flag it would succeed, and
    // the test would wrongly report a second run.
    if (!ticker->busy()) continue;
    busy_while_running = true;
    // The executor's own tick finds the flag taken.
    tick_ran_a_second = tick_ran_a_second || ticker->try_lease().has_value();
  }
  // Without this check the next one could pass for nothing, because a flag that was never taken
  // gives no chance to try for a second lease.
  EXPECT_TRUE(busy_while_running);
  EXPECT_FALSE(tick_ran_a_second);
  EXPECT_FALSE(ticker->busy());
}

// Which cut-off runs the ordinary recovery may touch: the task's record is newer than the run's, so a
// run of the executor or a beat that its task no longer names is closed, never resumed.
TEST(CutOffRunFate, FollowsTheTaskThatNamesTheRun) {
  auto run_of = [](Json metadata) {
    ExternalAgentRun r;
    r.id = "r1";
    r.provider = "claude";
    r.status = "running";
    r.taskId = "t1";
    r.metadata = std::move(metadata);
    return r;
  };
  // A blank active id stands for a task that has let go of its run; "r2" in the table stands for
  // one that has moved on to another.
  auto task_of = [](TaskStatus status, std::string active, std::optional<std::string> kind = std::nullopt) {
    Task t;
    t.id = "t1";
    t.status = status;
    t.task_kind = std::move(kind);
    t.metadata = Json{{"activeRunId", std::move(active)}};
    return t;
  };
  const Json executor = {{"source", "task-executor"}, {"sessionId", "s-1"}};
  // A beat's run carries no source. Its beat number marks it as a beat, so it counts as orphaned
  // even when its task is gone, whereas a run with neither source nor beat is left to the ordinary
  // recovery.
  const Json beat = {{"missionId", "m1"}, {"beat", 3}, {"sessionId", "s-1"}};
  const std::string engine = "agent-session-beat";
  struct Case {
    const char* name;
    Json metadata;
    std::optional<Task> task;
    CutOffRun want;
  };
  // An executor's run is recovered only while its task is in progress and names it. A beat goes to
  // the next beat if its engine task names it and is either in progress or queued. For example, a
  // queued task gives Orphaned for the executor but NextBeat for a beat.
  const std::vector<Case> cases = {
      {"executor, task in progress on this run", executor, task_of(TaskStatus::InProgress, "r1"),
       CutOffRun::Recover},
      {"executor, task completed meanwhile", executor, task_of(TaskStatus::Completed, "r1"),
       CutOffRun::Orphaned},
      {"executor, task completed and cleared", executor, task_of(TaskStatus::Completed, ""),
       CutOffRun::Orphaned},
      {"executor, task requeued", executor, task_of(TaskStatus::Queued, ""), CutOffRun::Orphaned},
      {"executor, task on another run", executor, task_of(TaskStatus::InProgress, "r2"), CutOffRun::Orphaned},
      {"executor, task gone", executor, std::nullopt, CutOffRun::Orphaned},
      {"executor, task in progress following it as its external run", executor,
       [&] {
         // The active id is blank, but the link through external_id is enough to count as naming
         // the run.
         Task t = task_of(TaskStatus::InProgress, "");
         t.external_id = "r1";
         return t;
       }(),
       CutOffRun::Recover},
      {"beat named by its running engine task", beat, task_of(TaskStatus::InProgress, "r1", engine),
       CutOffRun::NextBeat},
      {"beat named by its queued engine task", beat, task_of(TaskStatus::Queued, "r1", engine),
       CutOffRun::NextBeat},
      {"beat, engine task completed", beat, task_of(TaskStatus::Completed, "r1", engine),
       CutOffRun::Orphaned},
      {"beat, engine task already past it", beat, task_of(TaskStatus::InProgress, "", engine),
       CutOffRun::Orphaned},
      {"beat, engine task gone", beat, std::nullopt, CutOffRun::Orphaned},
      {"run without beat number on an engine task", Json{{"sessionId", "s-1"}},
       task_of(TaskStatus::InProgress, "r1", engine), CutOffRun::NextBeat},
      {"another source: the ordinary recovery", Json{{"source", "entity-run"}, {"sessionId", "s-1"}},
       task_of(TaskStatus::Completed, ""), CutOffRun::Recover},
      {"no source, no beat, no task", Json{{"sessionId", "s-1"}}, std::nullopt, CutOffRun::Recover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExternalAgentRun r = run_of(c.metadata);
    // The decision needs only the two records, without a world or a clock. A null pointer means
    // that the task no longer exists.
    EXPECT_EQ(cut_off_run_fate(r, c.task ? &*c.task : nullptr), c.want);
  }
}

TEST_F(RunRecoveryTest, ARunItsTaskLeftIsClosedAndACutOffBeatGoesToTheNextBeat) {
  Task done = in_progress("t-done", "1");
  done.status = TaskStatus::Completed;
  // Replaces the metadata from in_progress(), so the finished task no longer names an active run
  // while its run is still marked running on record.
  done.metadata = Json{{"activeRunId", ""}, {"lastRunId", "r-done"}, {"autoRunAttempts", "1"}};
  Task engine;
  engine.id = "t-engine";
  engine.title = "Engine";
  engine.status = TaskStatus::InProgress;
  engine.task_kind = "agent-session-beat";
  // The engine still holds the older session s-old, while its cut-off beat was working in s-new.
  // The two differ so that the test can see which one is carried on.
  engine.metadata = Json{{"missionId", "m1"}, {"activeRunId", "r-beat"}, {"claudeSessionId", "s-old"}};
  ExternalAgentRun beat = interrupted("r-beat", "s-new", "", "t-engine");
  beat.status = "running";
  beat.metadata["beat"] = 4;
  ExternalAgentRun first_beat = beat;  // a first beat of another engine: no session yet
  first_beat.id = "r-first";
  first_beat.taskId = "t-engine-2";
  // A null value here, not an absent key: the beat was cut off before it had a session to hand
  // over.
  first_beat.metadata["sessionId"] = nullptr;
  Task engine2 = engine;
  engine2.id = "t-engine-2";
  // Built without claudeSessionId, so the last check can tell whether a null session was wrongly
  // written into it.
  engine2.metadata = Json{{"missionId", "m2"}, {"activeRunId", "r-first"}};
  ExternalAgentRun finished =
      with_status(interrupted("r-old", "s-9", "task-executor", "t-done"), "completed");
  seed({with_status(interrupted("r-done", "s-1", "task-executor", "t-done"), "running"), beat, first_beat,
        finished},
       {done, engine, engine2});

  // Three of the four runs are settled: r-done as an orphan, r-beat and r-first for their next
  // beats. r-old had already completed and is not counted. This step runs before recover(), which
  // otherwise would find r-done with a usable session id and the executor as its source.
  EXPECT_EQ(settle_runs_left_by_their_tasks(*world_, *clock_), 3u);
  EXPECT_EQ(recover(), 0u) << "nothing is resumed";
  EXPECT_TRUE(fake_.record("claude").is_null());

  const auto orphan = run("r-done");
  EXPECT_EQ(orphan.status, "stale");
  EXPECT_EQ(orphan.completedAt, format_rfc3339(kNow));
  EXPECT_EQ(task("t-done").status, TaskStatus::Completed) << "a finished task is never reopened";
  EXPECT_EQ(task("t-done").result, std::nullopt);
  EXPECT_EQ(run("r-old").status, "completed") << "a run that ended is not touched";

  EXPECT_EQ(run("r-beat").status, "stale");
  const Task handed = task("t-engine");
  ASSERT_TRUE(handed.metadata);
  EXPECT_EQ(handed.status, TaskStatus::InProgress);
  // The fallback "?" tells a blank value from an absent key: the marker must still be there and be
  // empty.
  EXPECT_EQ(handed.metadata->value("activeRunId", "?"), "");
  EXPECT_EQ(handed.metadata->value("claudeSessionId", ""), "s-new") << "the next beat continues the session";
  EXPECT_EQ(run("r-first").status, "stale");
  const Task second = task("t-engine-2");
  ASSERT_TRUE(second.metadata);
  EXPECT_FALSE(second.metadata->contains("claudeSessionId"));
}

// A task of the executor left in progress on a run that is not cut off: its run ended before the
// restart (the run's record reached the disk, the task's did not), or never reached the disk.
TEST_F(RunRecoveryTest, ATaskWhoseRunEndedIsSettledByTheExecutorsRules) {
  const std::string retry_at = format_rfc3339(kNow + std::chrono::seconds(600));
  // Starts from an executor's run with evidenceBaseline on its record and drops the restart error,
  // so it looks like a run that reached its own end. The status "running" is passed for the one
  // row that is still cut off.
  auto ended = [](std::string status, std::string output) {
    ExternalAgentRun r = interrupted("r1", "s-1", "task-executor", "t1");
    r.status = std::move(status);
    r.output = std::move(output);
    r.error.reset();
    return r;
  };
  struct Case {
    const char* name;
    std::vector<ExternalAgentRun> runs;
    std::string attempts;
    size_t settled;
    TaskStatus want;
    std::optional<std::string> next_attempt_at;
    // An empty text is found in any string, so rows that leave this out accept every result.
    std::string result_has = "";
  };
  ExternalAgentRun unrecorded = ended("completed", "Built.\nTASK_STATUS: done");
  // Without this key the record does not show that the run's start was noted. The run's own "done"
  // is then not believed: the task fails, and although it is on its first attempt it is not queued
  // again.
  unrecorded.metadata.erase("evidenceBaseline");
  // Two rows have no run at all; the task is then treated like one whose run failed, queued for
  // 14:10:00Z on attempt 1 and failed on attempt 2. A run still marked running is not counted, and
  // its task keeps its state for the resume or release to decide.
  const std::vector<Case> cases = {
      {"run completed and said done",
       {ended("completed", "Built.\nTASK_STATUS: done")},
       "1",
       1,
       TaskStatus::Completed,
       std::nullopt},
      // A record from before the start was kept: nothing shows what the run did.
      {"run completed and said done, no start on its record",
       {unrecorded},
       "1",
       1,
       TaskStatus::Failed,
       std::nullopt,
       "ended while the gateway was down"},
      {"run failed, first attempt", {ended("failed", "")}, "1", 1, TaskStatus::Queued, retry_at},
      {"run never reached the disk, first attempt", {}, "1", 1, TaskStatus::Queued, retry_at},
      {"run never reached the disk, second attempt", {}, "2", 1, TaskStatus::Failed, std::nullopt},
      {"run still cut off: left to resume or release",
       {ended("running", "")},
       "1",
       0,
       TaskStatus::InProgress,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.runs, {in_progress("t1", c.attempts)});
    size_t settled = 0;
    feed_test::run([&]() -> boost::asio::awaitable<void> {
      settled = co_await settle_tasks_of_ended_runs(*world_, services_, *clock_);
    }());
    EXPECT_EQ(settled, c.settled);
    const Task t = task("t1");
    EXPECT_EQ(t.status, c.want);
    EXPECT_EQ(meta_marker(t, "nextAttemptAt"), c.next_attempt_at);
    EXPECT_NE(t.result.value_or("").find(c.result_has), std::string::npos) << t.result.value_or("");
    // A settled task moves the id from activeRunId to lastRunId, even in the rows where no record
    // of r1 exists. Were the active marker left in place, the task would still appear to be held
    // by that run.
    if (c.settled) {
      EXPECT_EQ(meta_marker(t, "activeRunId"), std::nullopt);
      EXPECT_EQ(meta_marker(t, "lastRunId"), "r1");
    }
    if (t.status == TaskStatus::Queued) {
      EXPECT_EQ(meta_marker(t, "autoRunAttempted"), std::nullopt) << "the executor picks it again";
    }
  }
}

}  // namespace
}  // namespace qv::gateway
