// The mission routes in-process over a hand-built world: cancelling stops the coding-agent
// sessions of the runs it marks and leaves the runs of finished tasks alone; every action's feed
// events, metrics and branch look-up; the status filter's two spellings.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/missions/missions_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"

namespace qv::gateway {
namespace missions_api_test {

using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// The priority is set because the task made from an accepted recommendation must take it over, as
// the last test checks.
Mission mission(std::string id, std::string entity_id, MissionStatus status = MissionStatus::Active) {
  Mission m;
  m.id = std::move(id);
  m.entity_id = std::move(entity_id);
  m.title = "Mission " + m.id;
  m.priority = "high";
  m.status = status;
  return m;
}

// Gives every task an agent, a retry time and one unrelated metadata key. A cancel has to clear
// the first two and leave "keep" in place.
Task task(std::string id, std::string mission_id, TaskStatus status) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.mission_id = std::move(mission_id);
  t.entity_id = "e-def";
  t.status = status;
  t.assigned_agent_id = "a-1";
  t.metadata = Json{{"nextRetryAt", "2030-01-01T00:00:00Z"}, {"keep", "yes"}};
  return t;
}

// Each run starts as running, even when its task is finished, so a test can tell whether a cancel
// looks at the state of the task or only at that of the run.
ExternalAgentRun run(std::string id, std::string task_id) {
  ExternalAgentRun r;
  r.id = std::move(id);
  r.workspaceId = "default";
  r.entityId = "e-def";
  r.provider = "claude";
  r.status = "running";
  r.taskId = std::move(task_id);
  return r;
}

// All these events carry the same timestamp, so which one is newest follows from the order in
// which they are pushed into the feed.
OperatorFeedEvent recommendation(std::string mission_id, OperatorFeedKind kind,
                                 std::optional<std::string> detail) {
  OperatorFeedEvent e;
  e.id = "f-" + mission_id + std::to_string(static_cast<int>(kind));
  e.timestamp = "2026-01-01T00:00:00Z";
  e.kind = kind;
  e.missionId = std::move(mission_id);
  e.entityId = "e-def";
  e.title = "stalled";
  e.detail = std::move(detail);
  return e;
}

// The routes run in this process on world_ itself, so a test seeds the world directly, sends a
// request through router_ and then reads the outcome from the same object.
class MissionsApi : public ::testing::Test {
 protected:
  MissionsApi() {
    world_->entities.write([](std::vector<Entity>& v) {
      v = {entity("e-def", "default"), entity("e-acme", "acme")};
    });
    world_->missions.write([](std::vector<Mission>& v) {
      v = {mission("m-1", "e-def"), mission("m-2", "e-def", MissionStatus::UserInputNeeded),
           mission("m-acme", "e-acme")};
    });
    // The state holds the same shared world as the fixture. Tests may therefore fill in tasks,
    // runs and feed events after the routes are registered.
    ServerState state = ServerState::initial("sqlite").with_control_state(world_);
    api::ApiRouter api(router_);
    // The local variable named api does not hide the namespace here: a name before :: is looked up
    // only among namespaces, types and templates.
    api::register_missions_routes(api, state, api::MissionRouteDeps{});
  }

  std::shared_ptr<ControlState> world_ = std::make_shared<ControlState>();
  Router router_;
};

TEST_F(MissionsApi, CancelStopsTheSessionsOfOpenTasksOnly) {
  // Two open tasks and one finished task belong to m-1, and t-other is open but belongs to m-2.
  // The cancel must therefore pick by mission and by state, not by one of them alone.
  world_->tasks.write([](std::vector<Task>& v) {
    v = {task("t-queued", "m-1", TaskStatus::Queued), task("t-running", "m-1", TaskStatus::InProgress),
         task("t-done", "m-1", TaskStatus::Completed), task("t-other", "m-2", TaskStatus::Queued)};
  });
  world_->external_agent_runs.rewrite_all([](std::vector<ExternalAgentRun>& v) {
    v = {run("r-live", "t-running"), run("r-done", "t-done"), run("r-other", "t-other")};
  });
  std::atomic<int> live_stops{0}, done_stops{0}, other_stops{0};
  // The comma operator counts the call and then returns true. Stops are registered for the runs
  // that must survive as well, so a cancel that reaches too far shows up in their counters.
  world_->agent_processes.add("r-live", [&] { return ++live_stops, true; });
  world_->agent_processes.add("r-done", [&] { return ++done_stops, true; });
  world_->agent_processes.add("r-other", [&] { return ++other_stops, true; });

  Response r = call(router_, operator_caller(), "POST", "/api/missions/m-1/cancel");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_json(r)["status"], "cancelled");
  EXPECT_EQ(live_stops, 1);
  EXPECT_EQ(done_stops, 0);
  EXPECT_EQ(other_stops, 0);

  for (const auto& t : world_->tasks.copy()) {
    if (t.id == "t-queued" || t.id == "t-running") {
      EXPECT_EQ(t.status, TaskStatus::Cancelled) << t.id;
      // A cancelled task counts as finished, so its progress goes to 100 even if it was still
      // queued.
      EXPECT_EQ(t.progress, 100);
      EXPECT_EQ(t.result, "Cancelled because its mission was cancelled.");
      EXPECT_FALSE(t.assigned_agent_id);
      ASSERT_TRUE(t.metadata.has_value()) << t.id;
      // Only the retry time is removed; the rest of the metadata has to survive the cancel.
      EXPECT_EQ(*t.metadata, (Json{{"keep", "yes"}}));
    } else {
      EXPECT_NE(t.status, TaskStatus::Cancelled) << t.id;
    }
  }
  for (const auto& run : world_->external_agent_runs.copy()) {
    // r-done stays running although its mission was cancelled, because its task had already
    // completed.
    EXPECT_EQ(run.status, run.id == "r-live" ? "cancelled" : "running") << run.id;
    if (run.id == "r-live") {
      EXPECT_TRUE(run.completedAt && run.error);
    }
  }
  {
    auto* feed = &world_->operator_feed.unlocked();
    ASSERT_FALSE(feed->empty());
    EXPECT_EQ(feed->back().kind, OperatorFeedKind::MissionCancelled);
    // The two are t-queued and t-running. The completed task of the same mission is not counted.
    EXPECT_EQ(feed->back().detail, "Cancelled by user; 2 task(s) cancelled.");
  }
  // The mission is already cancelled by now, so a second cancel is a conflict and not a silent
  // success.
  EXPECT_EQ(call(router_, operator_caller(), "POST", "/api/missions/m-1/cancel").status, 409);
  // The mission exists but belongs to another workspace, and the answer is the same 404 that an
  // unknown id gets.
  EXPECT_EQ(call(router_, operator_caller(), "POST", "/api/missions/m-acme/cancel").status, 404);
}

TEST_F(MissionsApi, StatusFilterTakesBothSpellings) {
  struct Case {
    std::string status;
    size_t count;
  };
  // The operator sees m-1 and m-2 only. m-acme is active too, so a filter that ignored the
  // workspace would give 2 for "active" instead of 1.
  const std::vector<Case> cases = {{"active", 1},
                                   {"ACTIVE", 1},
                                   {"user-input-needed", 1},
                                   {"UserInputNeeded", 1},
                                   {"userinputneeded", 1},
                                   {"USER-INPUT-NEEDED", 1},
                                   {"planned", 0},
                                   {"", 0}};
  for (const auto& c : cases) {
    // The value is put into the query without escaping, so new cases should keep to letters and
    // hyphens.
    Response r = call(router_, operator_caller(), "GET", "/api/missions?status=" + c.status);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_json(r)["total"], c.count) << c.status;
  }
  Response acme = call(router_, account_in("acme"), "GET", "/api/missions");
  EXPECT_EQ(body_json(acme)["items"][0]["id"], "m-acme");
  EXPECT_EQ(body_json(acme)["total"], 1);
}

TEST_F(MissionsApi, ActionsAnnounceCountAndFindTheBranch) {
  {
    auto* feed = &world_->operator_feed.unlocked();
    // Only the newest recommendation of the mission decides; its branch sits mid-line.
    feed->push_back(recommendation("m-1", OperatorFeedKind::MissionStalled, "branch=bootstrap"));
    // This is pushed after the bootstrap event for the same mission, so the metrics of m-1 are
    // expected under unblock.
    feed->push_back(recommendation("m-1", OperatorFeedKind::MissionMissingNextTask,
                                   "reason=recommend_only_mode branch=unblock decision=skip_auto_create"));
    // Here the branch is written with spaces around the equals sign. That form is not taken as a
    // branch, so the m-2 cases below expect no metric with a branch in its name.
    feed->push_back(recommendation("m-2", OperatorFeedKind::MissionStalled, "reason=x\nbranch = next_phase"));
  }
  // One action with the feed event it must append last and the counters it must raise. The metrics
  // list is complete: a counter that grows without being listed fails the case.
  struct Case {
    std::string mission;
    std::string body;
    OperatorFeedKind kind;
    std::string detail;
    std::vector<std::string> metrics;
  };
  // The cases run in order on one world and build on each other. Snoozing for 0 hours becomes 1,
  // and leaving the hours out gives 24. A note replaces the standard detail text. The review event
  // added by the first case does not hide the older recommendation, since the second case still
  // finds unblock.
  const std::vector<Case> cases = {
      {"m-1",
       R"({"action":"review_now"})",
       OperatorFeedKind::MissionReviewDue,
       "review_action=review_now",
       {}},
      {"m-1",
       R"({"action":"snooze_review","hours":0})",
       OperatorFeedKind::MissionSnoozed,
       "review_action=snooze_review hours=1",
       {"outcome.snoozed", "outcome.snoozed.branch.unblock"}},
      {"m-2",
       R"({"action":"snooze_review"})",
       OperatorFeedKind::MissionSnoozed,
       "review_action=snooze_review hours=24",
       {"outcome.snoozed"}},
      {"m-1",
       R"({"action":"dismiss_no_action","note":"not now"})",
       OperatorFeedKind::MissionRecommendationDismissed,
       "not now",
       {"recommendation_dismissed", "outcome.dismissed", "outcome.dismissed.branch.unblock"}},
      {"m-2",
       R"({"action":"dismiss_no_action"})",
       OperatorFeedKind::MissionRecommendationDismissed,
       "action=dismiss_no_action",
       {"recommendation_dismissed", "outcome.dismissed"}},
      {"m-2",
       R"({"action":"mark_user_input_needed","note":""})",
       OperatorFeedKind::MissionUserInputNeeded,
       "",
       {}},
      {"m-1",
       R"({"action":"mark_user_input_needed"})",
       OperatorFeedKind::MissionUserInputNeeded,
       "status=user_input_needed",
       {}},
  };
  for (const auto& c : cases) {
    // Counters carry over from case to case, so each case is judged by what it adds and not by the
    // totals.
    const MetricMap before = world_->mission_metrics.copy();
    Response r = call(router_, operator_caller(), "POST", "/api/missions/" + c.mission + "/actions", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(body_json(r)["id"], c.mission);
    auto* feed = &world_->operator_feed.unlocked();
    EXPECT_EQ(feed->back().kind, c.kind) << c.body;
    EXPECT_EQ(feed->back().detail, c.detail) << c.body;
    EXPECT_EQ(feed->back().missionId, c.mission);
    const MetricMap after = world_->mission_metrics.copy();
    MetricMap grown;
    for (const auto& [k, v] : after) {
      auto b = before.find(k);
      // A counter that did not exist before counts as 0. For the second snooze, outcome.snoozed
      // goes from 1 to 2 and is noted as 1, while unchanged counters are left out.
      if (v != (b == before.end() ? 0 : b->second)) grown[k] = v - (b == before.end() ? 0 : b->second);
    }
    MetricMap expected;
    for (const auto& k : c.metrics) expected[k] = 1;
    EXPECT_EQ(grown, expected) << c.body;
  }
  // The mission started as active; the last case marked it as needing user input, and this checks
  // that the change reached the mission and not just the feed.
  const Json m1 = body_json(call(router_, operator_caller(), "GET", "/api/missions/m-1"));
  EXPECT_EQ(m1["status"], "user-input-needed");

  // Accept: the task is in the world at once; the answer is the mission.
  Response accepted = call(router_, operator_caller(), "POST", "/api/missions/m-1/actions",
                           R"({"action":"accept_proposed_next_step"})");
  ASSERT_EQ(accepted.status, 200);
  EXPECT_EQ(body_json(accepted)["id"], "m-1");
  // This test seeds no tasks, so the last entry is the one the accept has just added.
  const Task next = world_->tasks.copy().back();
  EXPECT_EQ(next.title, "Execute next mission step: Mission m-1");
  EXPECT_EQ(next.status, TaskStatus::Queued);
  // Taken from the mission, which the helper above gives the priority "high".
  EXPECT_EQ(next.priority, "high");
  EXPECT_EQ(next.task_kind, "mission-next-step");
  EXPECT_EQ(next.result, "Accepted from mission recommendation");
  EXPECT_FALSE(next.metadata);
  {
    auto* feed = &world_->operator_feed.unlocked();
    // The size is checked first because the subtraction below is unsigned and would wrap around on
    // a shorter feed.
    ASSERT_GE(feed->size(), 2u);
    // The creation of the task is announced before the acceptance, so the acceptance is the last
    // event and refers to the id of a task already in the feed.
    EXPECT_EQ((*feed)[feed->size() - 2].kind, OperatorFeedKind::TaskCreated);
    EXPECT_EQ((*feed)[feed->size() - 2].taskId, next.id);
    EXPECT_EQ(feed->back().detail, "accepted_task_id=" + next.id);
  }
  const MetricMap metrics = world_->mission_metrics.copy();
  // One accept is counted both by task kind and by branch. The branch is still unblock after the
  // snoozes and the dismissal, since those did not add a newer recommendation for m-1.
  EXPECT_EQ(metrics.at("outcome.accepted.task_kind.mission-next-step"), 1u);
  EXPECT_EQ(metrics.at("outcome.accepted.branch.unblock"), 1u);

  struct Refusal {
    std::string target;
    std::string body;
    int status;
  };
  // A hidden or unknown mission gives 404. An unknown or absent action and hours that are negative
  // or fractional give 422. The last entry, 4294967295, is the largest 32-bit unsigned number: it
  // is a whole, non-negative value and is refused with 400 instead.
  const std::vector<Refusal> refusals = {
      {"/api/missions/m-acme/actions", R"({"action":"review_now"})", 404},
      {"/api/missions/nope/actions", R"({"action":"review_now"})", 404},
      {"/api/missions/m-1/actions", R"({"action":"launch"})", 422},
      {"/api/missions/m-1/actions", R"({"hours":3})", 422},
      {"/api/missions/m-1/actions", R"({"action":"snooze_review","hours":-1})", 422},
      {"/api/missions/m-1/actions", R"({"action":"snooze_review","hours":1.5})", 422},
      {"/api/missions/m-1/actions", R"({"action":"snooze_review","hours":4294967295})", 400},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(call(router_, operator_caller(), "POST", c.target, c.body).status, c.status)
        << c.target << c.body;
  }
}

}  // namespace missions_api_test
}  // namespace qv::gateway
