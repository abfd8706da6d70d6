// The mission gap reporter over an in-memory world, at injected times.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ids.hpp"
#include "gateway/src/missions/director_rules.hpp"
#include "gateway/src/missions/mission_gaps.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Runs the gap reporter pass by pass over a ControlState with one mission and one entity, and
// reads the outcome from the operator feed, the metrics and the created tasks. Each pass is given
// its time as an offset from kT0, so cooldowns can be tested to the second. MissionGapWindows
// carries the cooldown state between passes, and assigning {} to it starts afresh. In the feed a
// gap report comes before its follow-up outcome, so tests index into the feed or remember its size
// as a mark. The last tests call the director rules, the activity snapshot and the title trimming
// directly.
const Timestamp kT0 = *parse_rfc3339("2026-05-04T10:00:00Z");

// Turns an awaitable<void> into one that yields a value, for run_coro to hand back. The parameter
// is taken by value so that the work lives in this coroutine's frame.
boost::asio::awaitable<bool> done(boost::asio::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

// The default mission id matches the fixture's mission, so a task counts towards it unless a test
// names another. No task_kind is set, which is how created() tells these tasks from the reporter's
// own.
Task task(std::string id, std::string title, TaskStatus status, std::string mission_id = "m1") {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.status = status;
  t.mission_id = std::move(mission_id);
  t.created_at = "2026-05-01T00:00:00Z";
  return t;
}

// Without a mode the entity has no runtime configuration at all, which is a different case from a
// configuration holding a default mode. With a mode, the heartbeat is set to Execute so that it
// does not block tasks; a test that wants it off changes it afterwards.
Entity entity_with_mode(std::optional<AutomationMode> mode) {
  Entity e;
  e.id = "e1";
  e.name = "Shop";
  if (mode) {
    EntityRuntimeConfig rt;
    rt.automation_mode = *mode;
    rt.heartbeat_mode = EntityHeartbeatMode::Execute;
    e.entity_runtime = rt;
  }
  return e;
}

// One feed event cut down to what the tests compare. An absent detail becomes an empty string, so
// the two cannot be told apart here.
struct FeedLine {
  OperatorFeedKind kind;
  std::string detail;
};

class MissionGapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Mission m;
    m.id = "m1";
    // Must equal the id set by entity_with_mode, since the automation-mode cases reach the mission
    // through this link.
    m.entity_id = "e1";
    m.title = "Launch shop";
    m.status = MissionStatus::Active;
    m.priority = "high";
    m.created_at = "2026-05-01T00:00:00Z";
    m.updated_at = m.created_at;
    m.last_reviewed_at = format_rfc3339(kT0);  // keeps review notes out of the way unless a test wants them
    world_.missions.write([&](auto& l) { l.push_back(m); });
    world_.entities.write([](auto& l) { l.push_back(entity_with_mode(std::nullopt)); });
  }
  // Runs one pass to its end. The same windows_ object goes into each call, so what one pass
  // records limits the next, while tests may change the world and the configuration in between.
  void pass(Timestamp now) {
    qv::test::run_coro(done(report_mission_gaps(world_, services_, config_, now, windows_)));
  }
  void add_tasks(std::vector<Task> tasks) {
    world_.tasks.write([&](auto& l) { l.insert(l.end(), tasks.begin(), tasks.end()); });
  }
  // Adds an event for m1 straight to the feed. The id follows the feed's size, so the first event
  // in an empty feed is "ev0". Such an event takes up a feed index, which later reads have to
  // skip.
  void progress_event(Timestamp at, OperatorFeedKind kind = OperatorFeedKind::TaskCompleted) {
    OperatorFeedEvent e;
    e.id = "ev" + std::to_string(world_.operator_feed.unlocked().size());
    e.timestamp = format_rfc3339(at);
    e.kind = kind;
    e.missionId = "m1";
    world_.operator_feed.unlocked().push_back(e);
  }
  // Copies the events from an index on, so the result stays as it was when later passes append. An
  // index at or past the end gives an empty list.
  std::vector<FeedLine> feed_since(size_t from = 0) {
    std::vector<FeedLine> out;
    const auto& feed = world_.operator_feed.unlocked();
    for (size_t i = from; i < feed.size(); ++i) out.push_back({feed[i].kind, feed[i].detail.value_or("")});
    return out;
  }
  std::vector<std::string> kinds_since(size_t from = 0) {
    std::vector<std::string> out;
    for (const auto& l : feed_since(from)) out.emplace_back(qv::json::to_wire(l.kind));
    return out;
  }
  // A missing key reads as 0, so an expectation of 0 here does not show whether the metric was
  // written.
  uint64_t metric(const std::string& key) {
    auto m = world_.mission_metrics.copy();
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }
  // Recognises the reporter's tasks by the "mission-" prefix of their kind, whatever their status:
  // a cancelled follow-up is still counted. The test on the optional has to come before it is
  // dereferenced.
  std::vector<Task> created() {
    std::vector<Task> out;
    for (const auto& t : world_.tasks.copy())
      if (t.task_kind && t.task_kind->starts_with("mission-")) out.push_back(t);
    return out;
  }
  Mission mission() { return world_.missions.copy().front(); }
  // Edits the mission in place under the write call. mission() returns a copy, so changing that
  // result would not reach the world.
  void set_mission(const std::function<void(Mission&)>& f) {
    world_.missions.write([&](auto& l) { f(l.front()); });
  }
  // An agent belongs to a director when its groupId equals the director's id. Without such an
  // agent the director cannot run tasks, even with its heartbeat on.
  void add_director(const std::string& id, bool heartbeat, bool with_agent) {
    DirectorState d;
    d.id = id;
    d.heartbeatEnabled = heartbeat;
    world_.director_states.rewrite_all([&](auto& l) { l.push_back(d); });
    if (with_agent) {
      Agent a;
      a.id = "agent-" + id;
      a.groupId = id;
      world_.agents.rewrite_all([&](auto& l) { l.push_back(a); });
    }
  }

  ControlState world_;
  WorldServices services_;
  config::AppConfig config_;
  MissionGapWindows windows_;
};

TEST_F(MissionGapsTest, BranchesAndWhatEachCreatesOrSuppresses) {
  // Longer than a focus title may be: the 200 characters come out as 93 plus "...", 96 in all.
  const std::string long_title(200, 'x');
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    std::optional<AutomationMode> mode;
    OperatorFeedKind report_kind;
    std::string branch;
    std::string suppression;  // empty: a task is created
    std::string created_title;
    std::string created_kind;
  };
  // The next_phase rows turn on how much work was completed: three of three needs no follow-up,
  // one of four is too little, and two of four creates a task. Cancelled tasks stay in the total,
  // otherwise the "one of four" row would count as all completed. A single failed task leads to
  // unblock even beside completed ones.
  const std::vector<Case> cases = {
      {"all three completed",
       {task("a", "A", TaskStatus::Completed), task("b", "B", TaskStatus::Completed),
        task("c", "C", TaskStatus::Completed)},
       std::nullopt,
       OperatorFeedKind::MissionMissingNextTask,
       "next_phase",
       "reason=all_tasks_completed decision=skip_low_value_followup branch=next_phase",
       "",
       ""},
      {"no tasks",
       {},
       std::nullopt,
       OperatorFeedKind::MissionMissingNextTask,
       "bootstrap",
       "",
       "Bootstrap mission execution slice: Launch shop",
       "mission-bootstrap-next-step"},
      {"a failed task",
       {task("a", "A", TaskStatus::Completed), task("f", "  Fix payments  ", TaskStatus::Failed),
        task("b", "B", TaskStatus::Completed)},
       std::nullopt,
       OperatorFeedKind::MissionStalled,
       "unblock",
       "",
       "Unblock mission dependency: Launch shop (focus: Fix payments)",
       "mission-unblock-next-step"},
      {"one of four completed",
       {task("a", "A", TaskStatus::Completed), task("b", "B", TaskStatus::Cancelled),
        task("c", "C", TaskStatus::Cancelled), task("d", "D", TaskStatus::Cancelled)},
       std::nullopt,
       OperatorFeedKind::MissionMissingNextTask,
       "next_phase",
       "reason=insufficient_progress_for_next_phase decision=skip_low_signal branch=next_phase",
       "",
       ""},
      {"two of four completed, long title",
       {task("a", "A", TaskStatus::Completed), task("b", long_title, TaskStatus::Completed),
        task("c", "C", TaskStatus::Cancelled), task("d", "D", TaskStatus::Cancelled)},
       std::nullopt,
       OperatorFeedKind::MissionMissingNextTask,
       "next_phase",
       "",
       "Define next implementation step: Launch shop (after: " + std::string(93, 'x') + "...)",
       "mission-next-step"},
      {"manual entity",
       {},
       AutomationMode::Manual,
       OperatorFeedKind::MissionMissingNextTask,
       "bootstrap",
       "reason=entity_manual_automation decision=skip_auto_create",
       "",
       ""},
      {"suggesting entity",
       {},
       AutomationMode::Suggest,
       OperatorFeedKind::MissionMissingNextTask,
       "bootstrap",
       "",
       "Bootstrap mission execution slice: Launch shop",
       "mission-bootstrap-next-step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.tasks.write([](auto& l) { l.clear(); });
    world_.operator_feed.unlocked().clear();
    world_.mission_metrics.rewrite_all([](auto& m) { m.clear(); });
    world_.entities.write([&](auto& l) { l = {entity_with_mode(c.mode)}; });
    // All rows use mission m1 at kT0, so entries left by the previous row would put this one
    // inside its cooldown and no report would come.
    windows_ = {};
    add_tasks(c.tasks);

    pass(kT0);
    const auto feed = feed_since();
    // A created task brings a third line, since the world has no director to run it; a suppressed
    // one stops at two.
    ASSERT_GE(feed.size(), 2u);
    EXPECT_EQ(feed[0].kind, c.report_kind);
    // The spaces on both sides make this match the whole value rather than the start of a longer
    // one.
    EXPECT_NE(feed[0].detail.find(" branch=" + c.branch + " "), std::string::npos) << feed[0].detail;
    EXPECT_EQ(metric("outcome.emitted.branch." + c.branch), 1u);
    if (!c.suppression.empty()) {
      EXPECT_EQ(feed[1].kind, OperatorFeedKind::MissionFollowupSuppressed);
      EXPECT_EQ(feed[1].detail, c.suppression);
      // The manual-entity row is counted under suppressed_complete as well, while cooldown and
      // recommend-only suppressions go under suppressed_duplicate in the tests below.
      EXPECT_EQ(metric("outcome.suppressed_complete.branch." + c.branch), 1u);
      EXPECT_TRUE(created().empty());
      continue;
    }
    const auto made = created();
    ASSERT_EQ(made.size(), 1u);
    const Task& t = made.front();
    EXPECT_EQ(t.title, c.created_title);
    EXPECT_EQ(t.task_kind, c.created_kind);
    EXPECT_EQ(t.dept, "General");
    EXPECT_EQ(t.status, TaskStatus::Queued);
    EXPECT_EQ(t.priority, "high");
    EXPECT_EQ(t.entity_id, "e1");
    EXPECT_EQ(t.created_at, format_rfc3339(kT0));
    // Comparing an unset mode with Suggest gives false, so rows without a mode expect no approval.
    EXPECT_EQ(t.requires_human_approval, c.mode == AutomationMode::Suggest);
    EXPECT_TRUE(is_uuid(t.id));
    EXPECT_EQ(feed[1].kind, OperatorFeedKind::TaskCreated);
    EXPECT_EQ(feed[1].detail, "source=mission_review_loop decision=auto_create_next_step");
    EXPECT_EQ(metric("outcome.auto_created.branch." + c.branch), 1u);
    EXPECT_EQ(metric("outcome.auto_created.task_kind." + c.created_kind), 1u);
    // Of the three kinds created here, only the general next step counts as a generic candidate;
    // bootstrap and unblock tasks do not.
    EXPECT_EQ(metric("generic_candidate.emitted"), c.created_kind == "mission-next-step" ? 1u : 0u);
  }
}

TEST_F(MissionGapsTest, CreatedTaskRecordsWhatWasObserved) {
  add_tasks({task("a", "A", TaskStatus::Completed), task("f", "F", TaskStatus::Failed)});
  pass(kT0);
  const auto made = created();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].result,
            "source=mission_review_loop\nreason=auto_followup\ntask_kind=mission-unblock-next-step\n"
            "rationale=Mission has blocked tasks and no executable next step.\nobserved_total=2\n"
            "observed_blocked=1\nobserved_completed=1");
  // The counts follow from the two tasks: total 2, one failed and so blocked, one completed. The
  // inactivity is -1 although a task is completed, because activity is read from feed events and
  // the feed held none.
  EXPECT_EQ(
      feed_since()[0].detail,
      "reason=no_next_executable_task total=2 blocked=1 completed=1 has_next_task=false cadence_hours=24 "
      "branch=unblock policy_proposal_enabled=true policy_auto_create=true recent_activity_24h=0 "
      "inactivity_hours=-1");
}

TEST_F(MissionGapsTest, ANextTaskSilencesTheReport) {
  // A backlog task is enough to count as the next step; it need not be queued.
  add_tasks({task("a", "A", TaskStatus::Completed), task("b", "B", TaskStatus::Backlog)});
  pass(kT0);
  EXPECT_TRUE(feed_since().empty());
  // The bootstrap task created on one pass is the next task of the following one.
  world_.tasks.write([](auto& l) { l.clear(); });
  pass(kT0);
  const size_t after_first = feed_since().size();
  ASSERT_EQ(created().size(), 1u);
  // Two hours is past both the 300 s report window and the 900 s creation window, so the silence
  // comes from the queued bootstrap task and not from a cooldown.
  pass(kT0 + hours(2));
  EXPECT_EQ(feed_since().size(), after_first);
}

// Two cooldowns run side by side: 300 s between reports and 900 s between created tasks. Both
// limits are inclusive, so the action is allowed again at exactly that second.
TEST_F(MissionGapsTest, ReportAndAutoCreateWindowsAcrossPasses) {
  // The third task is cancelled rather than completed, because a fully completed mission gets no
  // follow-up and there would be no creation to time.
  add_tasks({task("a", "A", TaskStatus::Completed), task("b", "B", TaskStatus::Completed),
             task("c", "C", TaskStatus::Cancelled)});
  pass(kT0);
  // The edit that follows takes the last task in the list to be the follow-up, so exactly one must
  // have been created by now.
  ASSERT_EQ(created().size(), 1u);
  // The user cancels the follow-up: the mission has no next task again.
  world_.tasks.write([](auto& l) { l.back().status = TaskStatus::Cancelled; });
  size_t mark = feed_since().size();

  pass(kT0 + seconds(299));
  EXPECT_EQ(feed_since().size(), mark) << "reported again inside 300 s";

  // The report is due again, but only 300 of the 900 s since the creation have passed. The pass
  // therefore adds two lines, the report and the note that creation was held back.
  pass(kT0 + seconds(300));
  auto fresh = feed_since(mark);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[1].detail, "reason=autocreate_cooldown decision=skip_auto_create branch=next_phase");
  EXPECT_EQ(metric("outcome.suppressed_duplicate.branch.next_phase"), 1u);
  EXPECT_EQ(created().size(), 1u);

  pass(kT0 + seconds(600));
  EXPECT_EQ(created().size(), 1u);
  // The last report was at 600 s, 299 s ago, so this pass stops before creation is considered.
  pass(kT0 + seconds(899));
  EXPECT_EQ(created().size(), 1u) << "no report due at 899 s";
  // Now 300 s have passed since the last report and 900 s since the creation at 0. The attempts
  // held back at 300 and 600 s did not restart the creation window, or no task would appear here.
  pass(kT0 + seconds(900));
  EXPECT_EQ(created().size(), 2u);
  EXPECT_EQ(metric("outcome.emitted"), 4u);  // 0, 300, 600, 900
}

TEST_F(MissionGapsTest, FortyEightHoursWithoutProgressNeedUserInput) {
  struct Case {
    const char* name;
    // Unset means that no progress event is added, which must not be taken for endless inactivity.
    std::optional<int> hours_since_progress;
    bool moved;
    std::string branch;
  };
  const std::vector<Case> cases = {
      {"47 hours", 47, false, "unblock"},
      {"48 hours", 48, true, "user_input"},
      {"no progress event", std::nullopt, false, "unblock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.tasks.write([](auto& l) { l.clear(); });
    world_.operator_feed.unlocked().clear();
    windows_ = {};
    // The 48-hour row leaves the mission in UserInputNeeded, and the row after it needs an active
    // one.
    set_mission([](Mission& m) { m.status = MissionStatus::Active; });
    // A failed task makes unblock the usual branch, so user_input in the 48-hour row shows that
    // inactivity takes precedence.
    add_tasks({task("f", "F", TaskStatus::Failed)});
    if (c.hours_since_progress) progress_event(kT0 - hours(*c.hours_since_progress));

    // Steps over the injected progress event in the rows that have one, so that feed[0] is the
    // report in all of them.
    const size_t mark = feed_since().size();
    pass(kT0);
    const auto feed = feed_since(mark);
    ASSERT_FALSE(feed.empty());
    EXPECT_NE(feed[0].detail.find(" branch=" + c.branch + " "), std::string::npos) << feed[0].detail;
    EXPECT_EQ(mission().status == MissionStatus::UserInputNeeded, c.moved);
    const auto kinds = kinds_since();
    const bool announced = std::find(kinds.begin(), kinds.end(), "mission_user_input_needed") != kinds.end();
    EXPECT_EQ(announced, c.moved);
    if (c.moved) {
      EXPECT_EQ(mission().updated_at, format_rfc3339(kT0));
      EXPECT_EQ(feed[1].detail,
                "reason=inactive_no_progress inactivity_hours=48 action=mark_user_input_needed");
    }
  }
}

TEST_F(MissionGapsTest, NoTaskMeansNeverInactive) {
  // An accepted recommendation counts as progress too: the report gives 100 hours of inactivity.
  // That is well past 48, yet the mission stays active because it has no task.
  progress_event(kT0 - hours(100), OperatorFeedKind::MissionRecommendationAccepted);
  config_.followup_auto_create_enabled = false;
  pass(kT0);
  EXPECT_EQ(mission().status, MissionStatus::Active);
  // Index 0 holds the progress event added above.
  const auto feed = feed_since(1);
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_NE(feed[0].detail.find("branch=bootstrap"), std::string::npos);
  EXPECT_NE(feed[0].detail.find("recent_activity_24h=0 inactivity_hours=100"), std::string::npos)
      << feed[0].detail;
  EXPECT_EQ(feed[1].detail, "reason=recommend_only_mode decision=skip_auto_create branch=bootstrap");
  EXPECT_EQ(metric("outcome.suppressed_duplicate.branch.bootstrap"), 1u);
}

TEST_F(MissionGapsTest, ReviewDueOncePerHourUntilReviewed) {
  // A mission that was never reviewed is due at once, so the first pass already writes a note.
  set_mission([](Mission& m) { m.last_reviewed_at.reset(); });
  config_.followup_task_proposal_enabled = false;  // review notes still come; gap reports do not
  auto review_notes = [&] {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& l : feed_since()) n += l.kind == OperatorFeedKind::MissionReviewDue;
    return n;
  };
  pass(kT0);
  ASSERT_EQ(feed_since().size(), 1u);
  EXPECT_EQ(feed_since()[0].detail, "reason=review_due cadence_hours=24 policy_followup_enabled=false");
  pass(kT0 + seconds(3599));
  EXPECT_EQ(review_notes(), 1u);
  // A mission still unreviewed is noted again after exactly 3600 s, not one second earlier.
  pass(kT0 + seconds(3600));
  EXPECT_EQ(review_notes(), 2u);

  set_mission([&](Mission& m) { m.last_reviewed_at = format_rfc3339(kT0 + seconds(3600)); });
  // One second short of 24 hours after the review. The hourly limit ran out long before, so the
  // cadence alone keeps this pass quiet.
  pass(kT0 + seconds(3600) + hours(23) + seconds(3599));
  EXPECT_EQ(review_notes(), 2u);
  pass(kT0 + seconds(3600) + hours(24));
  EXPECT_EQ(review_notes(), 3u);

  // An unreadable review time, and a cadence of 0 (tested as 1 hour, written as configured).
  set_mission([&](Mission& m) {
    m.last_reviewed_at = "yesterday";
    m.review_cadence_hours = 0;
  });
  windows_ = {};
  // A review time that cannot be parsed makes the review due, as a missing one does.
  pass(kT0 + hours(30));
  EXPECT_EQ(review_notes(), 4u);
  EXPECT_EQ(feed_since().back().detail, "reason=review_due cadence_hours=0 policy_followup_enabled=false");
  for (const auto& l : feed_since()) EXPECT_EQ(l.kind, OperatorFeedKind::MissionReviewDue);
}

TEST_F(MissionGapsTest, LoopMissionsAndOtherStatusesAreLeftAloneAndForgotten) {
  pass(kT0);
  // The first pass both reports and creates a bootstrap task, so m1 has an entry in each map for
  // the later passes to drop.
  ASSERT_TRUE(windows_.reported.count("m1"));
  ASSERT_TRUE(windows_.auto_created.count("m1"));
  set_mission([](Mission& m) { m.status = MissionStatus::Completed; });
  // With the bootstrap task left in place the next pass would be silent anyway; removing it makes
  // the completed status the reason.
  world_.tasks.write([](auto& l) { l.clear(); });
  const size_t mark = feed_since().size();
  pass(kT0 + hours(1));
  EXPECT_EQ(feed_since().size(), mark);
  EXPECT_TRUE(windows_.reported.empty());
  EXPECT_TRUE(windows_.auto_created.empty());

  // A mission the mission engine drives keeps its window entries but gets no report.
  set_mission([](Mission& m) {
    m.status = MissionStatus::Active;
    m.loop_config = MissionLoopConfig{};
  });
  // One entry for a mission the world holds and one for an id it does not, so pruning has to tell
  // them apart. By the next pass the report window has run out, so the missing report is due to
  // loop_config alone.
  windows_.reported["m1"] = kT0;
  windows_.reported["gone"] = kT0;
  pass(kT0 + hours(2));
  EXPECT_EQ(feed_since().size(), mark);
  EXPECT_TRUE(windows_.reported.count("m1"));
  EXPECT_FALSE(windows_.reported.count("gone"));
}

TEST_F(MissionGapsTest, AutoRunCheckAfterCreation) {
  pass(kT0);
  ASSERT_EQ(created().size(), 1u);
  const auto feed = feed_since();
  // The report, the created task, then the note on why that task cannot run. The note shares the
  // MissionStalled kind with the unblock report, so the detail is what sets them apart.
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[2].kind, OperatorFeedKind::MissionStalled);
  EXPECT_EQ(feed[2].detail,
            "reason=autorun_blocked\naction=auto_followup_create\nblockers=no_directors_configured\n"
            "created_task_id=" +
                created()[0].id + "\ncreated_task_kind=mission-bootstrap-next-step");

  // A director that can run the new task: nothing blocks, nothing is said.
  world_.tasks.write([](auto& l) { l.clear(); });
  world_.operator_feed.unlocked().clear();
  windows_ = {};
  // It takes both a heartbeat and an agent; with either one missing the blocked note would appear
  // again.
  add_director("ops", true, true);
  pass(kT0);
  EXPECT_EQ(kinds_since(), (std::vector<std::string>{"mission_missing_next_task", "task_created"}));
}

TEST_F(MissionGapsTest, TheLoopsReporterKeepsItsWindowsAcrossPasses) {
  // A created task would be the mission's next step and silence the later passes, so creation is
  // turned off to keep the gap open.
  config_.followup_auto_create_enabled = false;
  // The returned callable holds the windows itself, so one instance has to serve all three passes;
  // a new one would start with no cooldowns.
  auto report = mission_gap_reporter();
  auto once = [&](Timestamp now) { qv::test::run_coro(done(report(world_, services_, config_, now))); };
  once(kT0);
  const size_t after_first = feed_since().size();
  ASSERT_GT(after_first, 0u);
  once(kT0 + seconds(1));
  EXPECT_EQ(feed_since().size(), after_first);
  once(kT0 + seconds(300));
  EXPECT_GT(feed_since().size(), after_first);
}

TEST_F(MissionGapsTest, AutoRunBlockReasons) {
  const Mission m = mission();
  auto open = task("t", "T", TaskStatus::Queued);
  EXPECT_EQ(mission_autorun_block_reason(config_, world_, m, {task("a", "A", TaskStatus::Completed)}),
            "no_open_mission_tasks");
  // An open task of another mission does not count, even when it is in the list passed in.
  EXPECT_EQ(mission_autorun_block_reason(config_, world_, m, {task("x", "X", TaskStatus::Queued, "other")}),
            "no_open_mission_tasks");
  EXPECT_EQ(mission_autorun_block_reason(config_, world_, m, {open}), "no_directors_configured");

  // Each director gives one reason for the task needing approval: b-off its heartbeat, which is
  // tested before the approval, and a-on the approval. The result joins the two with a comma.
  add_director("b-off", false, true);
  add_director("a-on", true, true);
  auto approval = open;
  approval.requires_human_approval = true;
  EXPECT_EQ(mission_autorun_block_reason(config_, world_, m, {approval}),
            "director_heartbeat_disabled,task_requires_human_approval");
  // One runnable task among blocked ones is enough.
  EXPECT_EQ(mission_autorun_block_reason(config_, world_, m, {approval, open}), std::nullopt);
}

TEST(DirectorRulesTest, FirstReasonInOrder) {
  config::AppConfig config;
  // Routes the kind "deploy" to a director other than ops, for the routed-elsewhere row.
  config.task_kinds["deploy"].director_id = "release";
  std::vector<Agent> agents(1);
  // The one agent belongs to ops, so idle has a working heartbeat but nobody to run a task.
  agents[0].id = "a1";
  agents[0].groupId = "ops";
  auto director = [](std::string id, bool heartbeat) {
    DirectorState d;
    d.id = std::move(id);
    d.heartbeatEnabled = heartbeat;
    return d;
  };
  const DirectorState ops = director("ops", true), idle = director("idle", true),
                      off = director("ops", false);
  Entity quiet = entity_with_mode(AutomationMode::AutoRun);
  ASSERT_TRUE(quiet.entity_runtime);
  quiet.entity_runtime->heartbeat_mode = EntityHeartbeatMode::Off;
  Entity bare = entity_with_mode(std::nullopt);

  // Builds a queued task and lets the callback change it, so that a row shows just what differs
  // from a runnable task.
  auto t = [](auto f) {
    Task x = task("t", "T", TaskStatus::Queued);
    f(x);
    return x;
  };
  auto plain = t([](Task&) {});
  struct Case {
    const char* name;
    DirectorState director;
    Task task;
    // May be null, meaning that no entity is known; the runnable rows with null show that this
    // blocks nothing.
    const Entity* entity;
    std::optional<std::string_view> reason;
  };
  // Rows that break several rules at once fix the order: the heartbeat comes before approval, and
  // approval before executor ownership. For "executable", true and the text "TRUE" count, while
  // "yes" and the number 1 do not. The beat kind, by contrast, must match in exact case.
  const std::vector<Case> cases = {
      {"runnable", ops, plain, &bare, std::nullopt},
      {"heartbeat off wins over everything", off, t([](Task& x) { x.requires_human_approval = true; }),
       &quiet, "director_heartbeat_disabled"},
      {"approval before owner", ops, t([](Task& x) {
         x.requires_human_approval = true;
         x.metadata = Json{{"executable", true}};
       }),
       nullptr, "task_requires_human_approval"},
      {"executable text in capitals", ops, t([](Task& x) {
         x.metadata = Json{{"executable", "TRUE"}};
       }),
       nullptr, "task_executor_owned"},
      {"executable yes", ops, t([](Task& x) {
         x.metadata = Json{{"executable", "yes"}};
       }),
       nullptr, std::nullopt},
      {"executable 1", ops, t([](Task& x) {
         x.metadata = Json{{"executable", 1}};
       }),
       nullptr, std::nullopt},
      {"beat task", ops, t([](Task& x) { x.task_kind = "agent-session-beat"; }), nullptr,
       "mission_engine_owned"},
      {"beat kind in capitals", ops, t([](Task& x) { x.task_kind = "Agent-Session-Beat"; }), nullptr,
       std::nullopt},
      {"entity heartbeat off", ops, plain, &quiet, "entity_heartbeat_off"},
      {"routed elsewhere", ops, t([](Task& x) { x.task_kind = "deploy"; }), nullptr,
       "task_routed_to_other_director"},
      {"no agents", idle, plain, nullptr, "director_has_no_agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(director_can_run_task(c.director, agents, c.task, c.entity, config), c.reason);
  }
}

TEST(MissionActivityTest, WindowAndProgress) {
  auto ev = [](std::string ts, OperatorFeedKind kind, std::string mission = "m1") {
    OperatorFeedEvent e;
    e.timestamp = std::move(ts);
    e.kind = kind;
    e.missionId = std::move(mission);
    return e;
  };
  // Age is cut to whole hours: 89,999 s is 24 h and still counts as recent, while 90,000 s is 25 h
  // and does not. The completion 2 h 59 min 59 s ago gives an inactivity of 2. With the unreadable
  // time and the event of m2 left out, two recent events remain.
  const std::vector<OperatorFeedEvent> feed = {
      ev(format_rfc3339(kT0 - seconds(89'999)), OperatorFeedKind::MissionReviewDue),
      ev(format_rfc3339(kT0 - seconds(90'000)), OperatorFeedKind::TaskCreated),
      ev(format_rfc3339(kT0 - hours(2) - seconds(3599)), OperatorFeedKind::TaskCompleted),
      ev("not a time", OperatorFeedKind::TaskCompleted),
      ev(format_rfc3339(kT0), OperatorFeedKind::TaskCompleted, "m2"),
  };
  const auto a = mission_activity_snapshot(feed, "m1", kT0);
  EXPECT_EQ(a.recent_activity_24h, 2u);
  EXPECT_EQ(a.inactivity_hours, 2);
  // A mission without events has no inactivity value, rather than 0, which would mean progress
  // just now.
  EXPECT_FALSE(mission_activity_snapshot(feed, "m3", kT0).inactivity_hours);
}

TEST(TrimmedTitleTest, Cases) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // The "..." counts towards the limit, so 200 characters at 96 keep 93, while a text of exactly
  // 96 is left whole. A limit of 2 has no room for the dots, and they come out in full all the
  // same. Five accented letters are ten bytes in UTF-8, but at 4 one whole letter is kept.
  const std::vector<Case> cases = {
      {"  short  ", 96, "short"},
      {std::string(200, 'a'), 96, std::string(93, 'a') + "..."},
      {std::string(96, 'a'), 96, std::string(96, 'a')},
      {"abcdef", 2, "..."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9..."},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed_for_task_title(c.text, c.max), c.expected) << c.text;
}

}  // namespace
}  // namespace qv::gateway
