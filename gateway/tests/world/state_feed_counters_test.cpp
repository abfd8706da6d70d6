// Approvals, mission metrics and connection events of the world.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "gateway/src/world/world_counters.hpp"
#include "gateway/tests/world/state_feed_support.hpp"

namespace qv::gateway::feed_test {
namespace {

using WorldCountersTest = FeedWorldTest;

TEST_F(WorldCountersTest, AnApprovalIsListedAndAnnouncedEachTimeItIsEnqueued) {
  attach_all();
  // The owner gives the workspace: the approval names only "ent-1", and the "team-a" expected on
  // the signal comes from looking that entity up in the list.
  const Entity owner = entity("ent-1", "Shop", "team-a");
  world_.entities.write([&](auto& list) { list = {owner}; });
  ApprovalRequest r;
  r.id = "ap-1";
  r.entityId = "ent-1";
  r.taskId = "t-1";
  r.action = "send newsletter";
  r.detail = "to 4,000 subscribers";

  // The same request is enqueued twice on purpose. Nothing is de-duplicated by id, so the
  // approvals, the feed, the signals and the table all end with two entries.
  EXPECT_TRUE(run_coro(enqueue_approval_request(world_, services_, r, *clock_)));
  EXPECT_TRUE(run_coro(enqueue_approval_request(world_, services_, r, *clock_)));

  EXPECT_EQ(world_.approvals.copy(), (std::vector<ApprovalRequest>{r, r}));
  const auto& feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::ApprovalRequestCreated);
  // The title is built from the action and the request's id, while the detail and the task link
  // are copied unchanged.
  EXPECT_EQ(feed[0].title, "Approval: send newsletter (ap-1)");
  EXPECT_EQ(feed[0].detail, r.detail);
  EXPECT_EQ(feed[0].approvalId, "ap-1");
  EXPECT_EQ(feed[0].taskId, "t-1");
  EXPECT_EQ(feed[0].connectionId, std::nullopt);
  auto signals = sender_->signals();
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].workspace_id, "team-a");
  EXPECT_EQ(count("operator_feed"), 2u);
}

TEST_F(WorldCountersTest, RecommendationMetricsCountTheNamesTheyAreGiven) {
  struct Case {
    std::string outcome;
    std::optional<std::string> branch, task_kind;
    std::vector<std::string> counted;
  };
  // Each call counts "outcome.<outcome>" and one more name for each value that is present. Names
  // are used verbatim: "b.1" keeps its dot, "Accepted" is a different counter from "accepted", and
  // an empty string still counts, under a name that ends in a dot. Only nullopt adds nothing.
  const std::vector<Case> cases = {
      {"accepted",
       std::nullopt,
       "mission-next-step",
       {"outcome.accepted", "outcome.accepted.task_kind.mission-next-step"}},
      {"dismissed", "b.1", std::nullopt, {"outcome.dismissed", "outcome.dismissed.branch.b.1"}},
      {"dismissed",
       "",
       "",
       {"outcome.dismissed", "outcome.dismissed.branch.", "outcome.dismissed.task_kind."}},
      {"Accepted", std::nullopt, std::nullopt, {"outcome.Accepted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The metrics carry over from case to case, so each case is judged by the difference between
    // two copies. The second "dismissed" must add 1 although the counter already stands at 1.
    const MetricMap before = world_.mission_metrics.copy();
    increment_recommendation_metric(world_, c.outcome, c.branch, c.task_kind);
    const MetricMap after = world_.mission_metrics.copy();
    MetricMap changed;
    for (const auto& [name, n] : after) {
      auto it = before.find(name);
      const uint64_t was = it == before.end() ? 0 : it->second;
      if (n != was) changed[name] = n - was;
    }
    MetricMap expected;
    for (const auto& name : c.counted) expected[name] = 1;
    EXPECT_EQ(changed, expected);
  }
  EXPECT_EQ(world_.mission_metrics.copy().at("outcome.dismissed"), 2u);
}

TEST_F(WorldCountersTest, MetricsCountExactlyUnderConcurrencyAndSaturate) {
  // Eight threads with 1000 increments each must give exactly 8000; an increment that read and
  // wrote in separate steps could lose some and end lower.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 1000; ++i) increment_mission_metric(world_, "outcome.emitted");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(world_.mission_metrics.copy().at("outcome.emitted"), 8000u);

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Starts one below the maximum, so the first increment reaches it and the second must leave it
  // there instead of wrapping to zero.
  world_.mission_metrics.rewrite_all([&](MetricMap& m) { m["big"] = kMax - 1; });
  increment_mission_metric(world_, "big");
  EXPECT_EQ(world_.mission_metrics.copy().at("big"), kMax);
  increment_mission_metric(world_, "big");
  EXPECT_EQ(world_.mission_metrics.copy().at("big"), kMax);
}

TEST_F(WorldCountersTest, TimeToFirstCompletedMissionIsRecordedOnce) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  const Timestamp now = *parse_rfc3339("2026-03-01T12:00:00+00:00");
  struct Case {
    std::string created_at;
    uint64_t seconds;
  };
  // The value is in whole seconds and is never negative. A creation time that does not parse or
  // lies in the future is still recorded, as 0.
  const std::vector<Case> cases = {
      {"2026-03-01T11:58:29.300+00:00", 90},  // 90.7 s cut toward zero
      {"2026-03-01T13:58:29.300+02:00", 90},  // the same instant at another offset
      {"not a time", 0},
      {"2026-03-01T12:00:05+00:00", 0},  // in the future
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created_at);
    // A fresh world for each case, because the metric is written only once and the first case's
    // value would otherwise stay for all the others.
    ControlState world;
    Mission m;
    m.id = "m";
    m.created_at = c.created_at;
    record_time_to_first_completed_mission(world, m, now);
    Mission other = m;
    other.created_at = "2026-01-01T00:00:00+00:00";
    // Measured from January 1 this mission would give 5,140,800 seconds, so overwriting would
    // show. The cases expecting 0 also prove that a recorded zero counts as recorded and is not
    // replaced.
    record_time_to_first_completed_mission(world, other, now);
    EXPECT_EQ(world.mission_metrics.copy().at(std::string(kTimeToFirstCompletedMission)), c.seconds);
  }
}

TEST_F(WorldCountersTest, ConnectionEventsKeepTheirOrder) {
  std::vector<EntityConnectionEvent> appended;
  for (int i = 0; i < 3; ++i) {
    // The clock does not advance between these events, so the order checked at the end is the
    // order of appending.
    auto e = make_connection_event(EntityConnectionEventKind::ActionAttempted, "ent-1", "conn-1",
                                   "n=" + std::to_string(i), *clock_);
    append_entity_connection_event(world_, e);
    appended.push_back(e);
  }
  append_entity_connection_event(world_, appended[0]);  // no de-duplication
  appended.push_back(appended[0]);
  EXPECT_EQ(world_.entity_connection_events.copy(), appended);
}

}  // namespace
}  // namespace qv::gateway::feed_test
