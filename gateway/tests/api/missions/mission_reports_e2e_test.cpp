// The mission read routes through the real binary over a seeded world: the definition-of-done
// assessment, the report generated once and kept through kill -9, the recommendation metrics with
// their stale recommendations, and the mission policy; each limited to what the caller may see.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// The status is left at its default and both times are fixed, so missions differ only in what the
// caller passes in.
Mission mission(std::string id, std::string entity_id, std::string title) {
  Mission m;
  m.id = std::move(id);
  m.entity_id = std::move(entity_id);
  m.title = std::move(title);
  m.goal = "Ship it";
  m.created_at = m.updated_at = "2026-01-01T00:00:00Z";
  return m;
}

// The entity is fixed to e-def, so this fits only missions of the default workspace.
Task task(std::string id, std::string mission_id, TaskStatus status) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.entity_id = "e-def";
  t.mission_id = std::move(mission_id);
  t.status = status;
  t.created_at = "2026-01-01T00:00:00Z";
  return t;
}

// The timestamp is counted back from now because staleness depends on the current time. The id
// joins mission, age in hours and kind, so two events that agree in all three would share an id.
OperatorFeedEvent event(OperatorFeedKind kind, std::string mission_id, std::chrono::hours age,
                        std::optional<std::string> detail = std::nullopt) {
  OperatorFeedEvent e;
  e.id = "f-" + mission_id + "-" + std::to_string(age.count()) + "-" + std::to_string(static_cast<int>(kind));
  e.timestamp = format_rfc3339(std::chrono::system_clock::now() - age);
  e.kind = kind;
  e.missionId = std::move(mission_id);
  e.title = "Mission";
  e.detail = std::move(detail);
  return e;
}

// Fills a world and writes its snapshot as the last step. It must run before a Gateway is made on
// the same home, since the process sees only what is on disk.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity def;
    def.id = "e-def";
    def.name = "Default";
    def.status = "active";
    Entity acme = def;
    acme.id = "e-acme";
    acme.owner = "acme";
    v = {def, acme};
  });
  world->missions.write([](std::vector<Mission>& v) {
    // This mission already has a final_report set, unlike the others, so asking for its report
    // must neither generate nor announce one.
    Mission kept = mission("m-kept", "e-def", "Kept");
    kept.final_report = "";
    v = {mission("m-def", "e-def", "Launch"), mission("m-empty", "e-def", "Empty"), kept,
         mission("m-acme", "e-acme", "Theirs"), mission("m-snoozed", "e-def", "Snoozed")};
  });
  world->tasks.write([](std::vector<Task>& v) {
    // The six tasks are chosen for the definition-of-done counts: t-done and t-review are
    // completed (2), t-open and t-approve are open (2), t-failed is failed (1), and t-cancel
    // appears only in the total. Review and approval are counted on top, so t-review and t-approve
    // each show up twice.
    Task approval = task("t-approve", "m-def", TaskStatus::Queued);
    approval.requires_human_approval = true;
    Task reviewed = task("t-review", "m-def", TaskStatus::Completed);
    reviewed.outcome = TaskOutcome::NeedsReview;
    v = {task("t-done", "m-def", TaskStatus::Completed),  reviewed,
         task("t-open", "m-def", TaskStatus::InProgress), approval,
         task("t-failed", "m-def", TaskStatus::Failed),   task("t-cancel", "m-def", TaskStatus::Cancelled)};
  });
  // Some counters are present under two names with different values, so the metrics test can tell
  // which one is read. Accepted has 3 under outcome.accepted and 2 under recommendation_accepted,
  // and the answer is 2.
  world->mission_metrics.rewrite_all([](MetricMap& m) {
    m = {{"outcome.accepted", 3},
         {"recommendation_accepted", 2},
         {"outcome.dismissed", 5},
         {"duplicate_suppressed", 0},
         {"outcome.suppressed_duplicate", 9},
         {"outcome.emitted.branch.unblock", 4},
         {"outcome.emitted.task_kind.fix", 7},
         {"outcome.emitted.branch.a.b", 1}};
  });
  // Only events at least 24 hours old are stale. The ages of 25 and 23 hours leave an hour on
  // either side of that limit, so the time the test itself takes cannot move an event across it.
  world->operator_feed.unlocked() = {
      event(OperatorFeedKind::MissionStalled, "m-def", std::chrono::hours(25), "reason=stuck branch=unblock"),
      event(OperatorFeedKind::MissionMissingNextTask, "m-def", std::chrono::hours(30)),
      event(OperatorFeedKind::MissionStalled, "m-def", std::chrono::hours(23), "branch=unblock"),
      event(OperatorFeedKind::MissionStalled, "m-snoozed", std::chrono::hours(48), "branch=unblock"),
      event(OperatorFeedKind::MissionStalled, "m-acme", std::chrono::hours(48), "branch=unblock"),
      event(OperatorFeedKind::MissionSnoozed, "m-snoozed", std::chrono::hours(1)),
  };
  test::write_world_snapshot(home, *world);
}

// Wraps one running gateway process with the token and client needed to talk to it. A test that
// wants a restart makes a second one on the same home after the first has ended.
class Gateway {
 public:
  explicit Gateway(const fs::path& home)
      : process_(GatewayProcess::start(
            GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home})),
        token_(qv::test::read_text_file(home / ".quorvessan-world" / "gateway_auth_token")),
        client_(process_.port()) {}
  // The default workspace sends the bare token; for "acme" the bearer becomes the token followed
  // by ".acme.alice".
  HttpReply get(const std::string& target, const std::string& workspace = "default") {
    std::string bearer = workspace == "default" ? token_ : token_ + "." + workspace + ".alice";
    return client_.request("GET", target, "", {{"Authorization", "Bearer " + bearer}});
  }
  Json json(const std::string& target, const std::string& workspace = "default") {
    HttpReply r = get(target, workspace);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // SIGKILL cannot be caught, so the process has no chance to save anything on the way out. What a
  // later Gateway finds was on disk before this call.
  int kill_hard() { return process_.stop(SIGKILL); }

 private:
  // Keep this member first. Members are initialised in the order they are declared, and the client
  // needs the port of a process that has already started.
  GatewayProcess process_;
  std::string token_;
  GatewayClient client_;
};

using test::db_rows;

class MissionReportsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { seed_world(home_.path()); }
  qv::test::TempDir home_;
};

// Accepts the feed either as an object with items or as a plain array. Fields missing from an
// event count as empty, so they never match and never throw. At most 200 events are asked for, so
// a count is right only while the feed fits in that.
size_t feed_events_of(Gateway& gw, const std::string& kind, const std::string& mission_id) {
  Json feed = gw.json("/api/operator-feed?limit=200");
  const Json& items = feed.is_object() ? feed["items"] : feed;
  size_t n = 0;
  for (const auto& e : items) {
    if (e.value("kind", "") == kind && e.value("missionId", "") == mission_id) ++n;
  }
  return n;
}

TEST_F(MissionReportsEndToEnd, DefinitionOfDoneCountsTheMissionsTasks) {
  Gateway gw(home_.path());
  Json dod = gw.json("/api/missions/m-def/dod");
  // The dumps are compared, so the order of the fields is checked too. The reason names the failed
  // task and the pending approval but not the task that needs review.
  EXPECT_EQ(dod.dump(), Json({{"status", "blocked"},
                              {"reason", "Needs attention: 1 failed task(s), 1 task(s) awaiting approval."},
                              {"totalTasks", 6},
                              {"completed", 2},
                              {"open", 2},
                              {"failed", 1},
                              {"needsReview", 1},
                              {"pendingApproval", 1}})
                            .dump());
  Json empty = gw.json("/api/missions/m-empty/dod");
  EXPECT_EQ(empty["status"], "not_started");
  EXPECT_EQ(empty["reason"], "No tasks yet — the mission has not been broken down into work.");
  EXPECT_EQ(empty["totalTasks"], 0);
  // A mission of another workspace answers just like one that does not exist, so a caller cannot
  // learn that it is there.
  for (const std::string path : {"/api/missions/m-acme/dod", "/api/missions/m-acme/report",
                                 "/api/missions/nope/dod", "/api/missions/nope/report"}) {
    EXPECT_EQ(gw.get(path).status, 404) << path;
  }
  // The same mission answers its own workspace, which shows that the 404 above depended on the
  // caller.
  EXPECT_EQ(gw.json("/api/missions/m-acme/dod", "acme")["status"], "not_started");
}

TEST_F(MissionReportsEndToEnd, ReportIsGeneratedOnceAnnouncedAndKeptThroughKill) {
  std::string text;
  {
    Gateway gw(home_.path());
    Json first = gw.json("/api/missions/m-def/report");
    EXPECT_EQ(first["mission_id"], "m-def");
    text = first["report"];
    EXPECT_TRUE(text.starts_with("# Mission Report — Launch")) << text;
    // The second request must give the identical body. The feed is counted only after it, so a
    // report generated twice would show as two events.
    EXPECT_EQ(gw.json("/api/missions/m-def/report"), first);
    EXPECT_EQ(feed_events_of(gw, "mission_report_ready", "m-def"), 1u);
    // A stored empty report is answered as it is and nothing is generated.
    EXPECT_EQ(gw.json("/api/missions/m-kept/report")["report"], "");
    EXPECT_EQ(feed_events_of(gw, "mission_report_ready", "m-kept"), 0u);
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  // The first process was killed, so an equal text here has to come from what was stored when the
  // report was made.
  Gateway again(home_.path());
  EXPECT_EQ(again.json("/api/missions/m-def/report")["report"], text);
}

TEST_F(MissionReportsEndToEnd, MetricsAndPolicy) {
  Gateway gw(home_.path());
  Json metrics = gw.json("/api/missions/metrics");
  // The counters kept per branch and per task kind are not added up: 4, 7 and 1 are seeded under
  // outcome.emitted, yet the total stays 0.
  EXPECT_EQ(metrics["recommendationEmitted"], 0);
  EXPECT_EQ(metrics["recommendationAccepted"], 2);
  // Only outcome.dismissed is seeded, so its 5 is used in the absence of a
  // recommendation_dismissed counter.
  EXPECT_EQ(metrics["recommendationDismissed"], 5);
  // The seeded duplicate_suppressed is 0 and still wins over the 9 under
  // outcome.suppressed_duplicate: a counter that is present counts even when it is zero.
  EXPECT_EQ(metrics["duplicateSuppressed"], 0);
  // The stalled events of the caller's missions at least a day old and not snoozed since; acme's
  // mission is not the default workspace's.
  EXPECT_EQ(metrics["staleUnresolved"], 2);
  EXPECT_TRUE(metrics["timeToFirstCompletedMissionSeconds"].is_null());
  // The 25-hour event names its branch and is counted under unblock; the 30-hour one has no detail
  // and falls under unknown. The branch written "a.b" and the task kind "fix" do not appear.
  EXPECT_EQ(metrics["byBranch"],
            Json({{"unblock", {{"emitted", 4}, {"stale", 1}}}, {"unknown", {{"stale", 1}}}}));

  // Another workspace sees only its own missions' stale recommendations and no gateway-wide counters.
  Json acme = gw.json("/api/missions/metrics", "acme");
  // The one stale event is the 48-hour one of m-acme. The accepted counter reads 0 here although
  // the default workspace sees 2, and unblock has no emitted entry.
  EXPECT_EQ(acme["staleUnresolved"], 1);
  EXPECT_EQ(acme["recommendationAccepted"], 0);
  EXPECT_EQ(acme["byBranch"], Json({{"unblock", {{"stale", 1}}}}));

  EXPECT_EQ(
      gw.json("/api/missions/policy").dump(),
      R"({"starterTaskAutoQueueingEnabled":true,"followupTaskProposalEnabled":true,"followupAutoCreateEnabled":true,"defaultReviewCadenceHours":24})");
}

// The counters reach their table at start-up; a count written through after the last snapshot (then
// a crash) is not taken back by the older snapshot.
TEST_F(MissionReportsEndToEnd, CountersKeepTheirTableAheadOfAnOlderSnapshot) {
  {
    Gateway gw(home_.path());
    EXPECT_EQ(gw.json("/api/missions/metrics")["recommendationAccepted"], 2);
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  // The snapshot's counters moved into their table on that first start.
  EXPECT_EQ(db_rows(home_.path(), "SELECT id FROM world_mission_metrics").size(), 8u);
  // Changed while no gateway is running, so the table says 7 and the snapshot file still says 2.
  // Reading 7 afterwards proves that the table wins, and the 5 for dismissed shows that the other
  // rows were left alone.
  db_rows(home_.path(), "UPDATE world_mission_metrics SET data = '7' WHERE id = 'recommendation_accepted'");
  Gateway again(home_.path());
  Json metrics = again.json("/api/missions/metrics");
  EXPECT_EQ(metrics["recommendationAccepted"], 7);
  EXPECT_EQ(metrics["recommendationDismissed"], 5);
}

}  // namespace
}  // namespace qv::gateway
