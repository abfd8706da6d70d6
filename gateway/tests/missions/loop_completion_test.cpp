// Closing a goal-loop mission over a real world written through to a SQLite file: completion's
// status, times, metric, feed and report; cost accrual onto the loop state.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/missions/loop_completion.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

// Closes and charges loop missions through a fixture that pairs an in-memory ControlState with a
// MissionStore on a temporary SQLite file, then compares the two. Tests seed missions with add(),
// which touches the world alone, so a row found later in the table was written by the function
// under test. complete() and accrue() run the coroutines to their end before returning, and a
// ManualClock supplies the time, which makes the expected timestamps exact.
Mission mission(std::string id, bool loop, std::string created_at = "2026-03-01T10:00:00.900+00:00") {
  Mission m;
  m.id = std::move(id);
  m.entity_id = "e-1";
  m.title = "Ship";
  m.status = MissionStatus::Active;
  m.created_at = std::move(created_at);
  m.updated_at = m.created_at;
  if (loop) m.loop_config = MissionLoopConfig{"done", 5, 2.0, std::nullopt};
  return m;
}

Timestamp at(const std::string& text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  return parse_rfc3339(text).value();
}

// SetUp must finish before complete() or accrue() is called, because services_ gets its mission
// store there. A fatal assertion in SetUp makes gtest skip the test body, so no test runs with a
// null store.
class LoopCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_database("file://" + (dir_ / "world.db").string(), pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    store_ = std::make_shared<MissionStore>(*db);
    ASSERT_TRUE(test::run_coro(store_->init_schema()));
    services_.missions = store_;
  }
  void add(Mission m) {
    world_.missions.write([&](std::vector<Mission>& v) { v.push_back(std::move(m)); });
  }
  // The coroutine's captures live in the lambda object, not in its frame. That object lasts until
  // the end of the full expression, which is enough because run_coro returns only with the result.
  void complete(const Mission& m, ManualClock& clock) {
    test::run_coro([&]() -> boost::asio::awaitable<bool> {
      co_await complete_loop_mission(world_, services_, m, clock);
      co_return true;
    }());
  }
  void accrue(const std::string& id, double cost) {
    test::run_coro([&]() -> boost::asio::awaitable<bool> {
      co_await accrue_loop_cost(world_, services_, id, cost);
      co_return true;
    }());
  }
  // Keeps "never recorded" (nullopt) apart from a recorded zero, a difference the unreadable-time
  // test depends on.
  std::optional<uint64_t> metric() const {
    const MetricMap m = world_.mission_metrics.copy();
    auto it = m.find(std::string(kTimeToFirstCompletedMission));
    return it == m.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  std::vector<Mission> stored() { return *test::run_coro(store_->list_all()); }

  // Members are destroyed in reverse order, so services_ and store_ let go of the database while
  // the pools and the directory still exist.
  test::TempDir dir_;
  BlockingPools pools_;
  std::shared_ptr<MissionStore> store_;
  WorldServices services_;
  ControlState world_;
};

TEST_F(LoopCompletionTest, CompletesRecordsTheFirstMetricAndWritesTheReport) {
  add(mission("m-1", true));
  add(mission("m-2", true, "2026-03-01T08:00:00+00:00"));
  ManualClock clock(at("2026-03-01T10:00:05.100+00:00"));
  complete(mission("m-1", true), clock);

  const Mission done = world_.missions.copy().at(0);
  EXPECT_EQ(done.status, MissionStatus::Completed);
  EXPECT_EQ(done.last_reviewed_at, format_rfc3339(clock.now()));
  // The clock stands still, so the report's time equals the completion's.
  EXPECT_EQ(done.updated_at, format_rfc3339(clock.now()));
  ASSERT_TRUE(done.final_report);
  // Created at 10:00:00.900 and closed at 10:00:05.100, the mission took 4.2 s, stored as 4.
  // Dropping the fractions before subtracting would give 5.
  EXPECT_EQ(metric(), 4u);
  // m-2 is in the world but has not been completed yet, so it has no row.
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0], done) << "the report reached the table too";

  const auto feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::MissionCompleted);
  EXPECT_EQ(feed[0].missionId, "m-1");
  EXPECT_EQ(feed[0].title, "Ship");
  EXPECT_EQ(feed[0].detail, "reason=loop_definition_of_done_met");
  EXPECT_EQ(feed[1].kind, OperatorFeedKind::MissionReportReady);
  EXPECT_EQ(feed[1].detail, "Final mission report generated.");

  clock.advance(std::chrono::hours(1));
  // This mission took 3 h 5.1 s, so an overwritten metric would read 10805.
  complete(mission("m-2", true, "2026-03-01T08:00:00+00:00"), clock);
  EXPECT_EQ(metric(), 4u) << "only the first completion sets it";
  EXPECT_EQ(world_.missions.copy().at(1).status, MissionStatus::Completed);
}

TEST_F(LoopCompletionTest, MetricFromAnUnreadableCreationTimeAndAMissingMission) {
  ManualClock clock(at("2026-03-01T10:00:00+00:00"));
  // The creation time comes from the mission passed in, not from the world. It cannot be parsed,
  // and the metric is still written, as 0.
  complete(mission("gone", true, "yesterday"), clock);
  EXPECT_EQ(metric(), 0u);
  EXPECT_TRUE(stored().empty());
  const auto feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 1u) << "no report for a mission the world does not hold";
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::MissionCompleted);
}

TEST_F(LoopCompletionTest, AccrualAddsOnlyToTheFirstLoopMissionWithTheId) {
  Mission plain = mission("m-1", false);
  // The plain mission shares the id and stands first, so a lookup by id alone would charge the
  // wrong one.
  add(plain);
  add(mission("m-1", true));
  add(mission("m-2", true));
  accrue("m-1", 0.25);
  accrue("m-1", 0.25);
  // NaN compares false with everything: a guard of the form cost <= 0 would let it through, while
  // cost > 0 keeps it out.
  for (double nothing : {0.0, -1.0, std::nan("")}) accrue("m-2", nothing);
  accrue("missing", 1.0);

  const std::vector<Mission> now = world_.missions.copy();
  EXPECT_EQ(now[0], plain);
  ASSERT_TRUE(now[1].loop_state);
  // 0.25 and 0.5 are exact in binary, so plain equality works here.
  EXPECT_EQ(now[1].loop_state->costUsd, 0.5);
  EXPECT_EQ(now[1].loop_state->iteration, 0u);
  EXPECT_FALSE(now[1].loop_state->lastAdvancedAt);
  // Both missions start from the same default time, so equality means that accrual left updated_at
  // as it was.
  EXPECT_EQ(now[1].updated_at, plain.updated_at);
  EXPECT_FALSE(now[2].loop_state);
  const std::vector<Mission> rows = stored();
  ASSERT_EQ(rows.size(), 1u) << "only the charged mission was written";
  EXPECT_EQ(rows[0].loop_state->costUsd, 0.5);
}

TEST_F(LoopCompletionTest, LoopMissionOfATask) {
  add(mission("plain", false));
  add(mission("loop", true));
  const auto of = [&](std::optional<std::string> id) {
    Task t;
    t.mission_id = std::move(id);
    return loop_mission_id_for_task(world_, t);
  };
  EXPECT_EQ(of("loop"), "loop");
  EXPECT_EQ(of("plain"), std::nullopt);
  EXPECT_EQ(of("missing"), std::nullopt);
  EXPECT_EQ(of(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qv::gateway
