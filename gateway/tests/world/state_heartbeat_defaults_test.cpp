// The heartbeat store on SQLite and the default heartbeat plans.
#include <gtest/gtest.h>

#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"

namespace qv::gateway {
namespace {

using namespace test_support;
using qv::test::run_coro;

Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  return parse_rfc3339(text).value();
}

Heartbeat beat(std::string id, std::optional<std::string> next_fire_at = std::nullopt) {
  Heartbeat b;
  b.id = std::move(id);
  b.name = "beat";
  b.target_kind = "entity";
  b.target_id = "e1";
  b.director_id = "operations";
  b.next_fire_at = std::move(next_fire_at);
  b.created_at = "2026-01-01T00:00:00+00:00";
  b.updated_at = b.created_at;
  return b;
}

struct HeartbeatStoreTest : ::testing::Test {
  void SetUp() override {
    db = memory_db(pools);
    // The clock is shared with the store, so advancing it in a test moves the store's time too.
    store = std::make_shared<DbHeartbeatStore>(db, clock);
    ASSERT_TRUE(run_coro(store->init_schema()));
  }
  BlockingPools pools;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-02-01T12:00:00Z"));
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<DbHeartbeatStore> store;
};

TEST_F(HeartbeatStoreTest, UpsertReplacesTheWholeBeat) {
  // The first version carries a cron and a lease, and the second has neither. Comparing the whole
  // beat after each upsert shows that fields absent from the new version are cleared, not merged
  // with the old row.
  Heartbeat b = beat("hb1");
  b.cron = "0 0 9 * * *";
  b.lease_until = "2026-02-01T12:05:00+00:00";
  b.lease_token = "t";
  ASSERT_TRUE(run_coro(store->upsert(b)));
  EXPECT_EQ(run_coro(store->get("hb1")).value(), b);
  Heartbeat replaced = beat("hb1");  // no cron, no lease
  ASSERT_TRUE(run_coro(store->upsert(replaced)));
  EXPECT_EQ(run_coro(store->get("hb1")).value(), replaced);
  // An unknown id is a successful call with an empty result, not an error.
  EXPECT_FALSE(run_coro(store->get("missing")).value());
  ASSERT_TRUE(run_coro(store->remove("hb1")));
  // The second removal finds no row and must still succeed.
  ASSERT_TRUE(run_coro(store->remove("hb1")));
  EXPECT_TRUE(run_coro(store->list_all()).value().empty());
}

TEST_F(HeartbeatStoreTest, DueAndClaim) {
  // The clock stands at 12:00:00. The lease ending at 12:00:01 keeps its beat off the due list,
  // while the one ending exactly at 12:00:00 counts as over for listing.
  const Timestamp now = clock->now();
  Heartbeat disabled = beat("off");
  disabled.enabled = false;
  Heartbeat leased = beat("leased");
  leased.lease_until = "2026-02-01T12:00:01+00:00";
  Heartbeat lease_ended = beat("lease-ended");
  lease_ended.lease_until = "2026-02-01T12:00:00+00:00";
  for (const auto& b :
       {beat("no-next"), beat("past", "2026-02-01T11:00:00+00:00"),
        beat("future", "2026-02-01T13:00:00+00:00"), beat("garbled", "soon"), disabled, leased, lease_ended})
    ASSERT_TRUE(run_coro(store->upsert(b)));
  // A beat with no next fire time is due, and so is one whose time does not parse ("soon"). Only
  // the disabled, leased and future beats are left out.
  auto due = run_coro(store->list_due(now)).value();
  std::vector<std::string> ids;
  for (const auto& b : due) ids.push_back(b.id);
  // Sorted so that the check does not depend on the order list_due returns.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"garbled", "lease-ended", "no-next", "past"}));

  // Computed from the time before the advance, so the leases end at 12:05:00 while the claims are
  // made at 12:00:01.
  const Timestamp lease = now + std::chrono::minutes(5);
  clock->advance(std::chrono::seconds(1));  // a lease ending exactly at the claim is still in force
  for (const auto& b : due) EXPECT_TRUE(run_coro(store->try_claim(b, "first", lease)).value()) << b.id;
  // The same listed copies are offered again, and the lease the first claimant now holds must
  // refuse them.
  for (const auto& b : due) EXPECT_FALSE(run_coro(store->try_claim(b, "second", lease)).value()) << b.id;
  EXPECT_EQ(run_coro(store->get("past")).value()->lease_token, "first");

  // Rescheduled since it was listed: the claim loses.
  Heartbeat fresh = beat("moved", "2026-02-01T11:00:00+00:00");
  ASSERT_TRUE(run_coro(store->upsert(fresh)));
  // Keeps the beat as a scheduler would have listed it, due at 11:00. The stored row then moves to
  // 11:30, which is also past, so the claim fails because of the changed time and not because the
  // beat is no longer due.
  Heartbeat listed = fresh;
  fresh.next_fire_at = "2026-02-01T11:30:00+00:00";
  ASSERT_TRUE(run_coro(store->upsert(fresh)));
  EXPECT_FALSE(run_coro(store->try_claim(listed, "x", lease)).value());
}

// Blanks dept and status so that their default words cannot add keyword matches; a case is then
// decided by its name and the fields it sets.
Entity described(std::string name) {
  Entity e = entity("e", std::move(name));
  e.dept = "";
  e.status = "";
  return e;
}

TEST(HeartbeatDefaults, Classify) {
  struct Case {
    std::string name;
    Entity entity;
    Archetype want;
  };
  // The same name is used again for the repository case. Here the personal flag decides and there
  // the repository path does, so both outrank the words in the name.
  Entity flagged = described("Law Office Newsletter");
  flagged.is_personal = true;
  Entity typed = described("Anything");
  typed.type = "personal";
  Entity typed_capital = described("Anything");
  typed_capital.type = "Personal";
  Entity repo = described("Law Office Newsletter");
  repo.setup.repo_path = "/src/x";
  // The path is only spaces, so classification falls through to the name, where "Legal desk" gives
  // Legal.
  Entity blank_repo = described("Legal desk");
  blank_repo.setup.repo_path = "  ";
  Entity market = described("Shop");
  market.markets = {"GDPR"};
  std::vector<Case> cases = {
      {"flagged personal", flagged, Archetype::Personal},
      {"typed personal", typed, Archetype::Personal},
      {"type is case-sensitive", typed_capital, Archetype::Venture},
      {"a repository makes it product", repo, Archetype::Product},
      {"a blank repository does not", blank_repo, Archetype::Legal},
      {"keywords inside words; tie goes later in the table", described("Leadership coaching"),
       Archetype::Growth},
      {"app inside a word", described("Apple orchard"), Archetype::Product},
      {"contract work counts for client and legal", described("contract work"), Archetype::Legal},
      {"markets take part, lower-cased", market, Archetype::Legal},
      {"nothing matches", described("Zzz"), Archetype::Venture},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.entity), c.want) << c.name;
}

TEST(HeartbeatDefaults, PlansByReadiness) {
  const Timestamp now = at("2026-01-01T09:00:00Z");  // a Thursday
  Entity ready = described("  Acme ");
  ready.id = "acme/web app";
  // 40 is the lowest percentage that gets the full plan of three beats; 39 below gets the setup
  // plan of two.
  ready.readiness.percent = 40;
  ready.goals = "grow";
  ready.workspace_id = "ws";
  auto plan = default_heartbeats_for_entity(ready, std::nullopt, now);
  ASSERT_EQ(plan.size(), 3u);
  // The slash and the space in the entity id both become underscores, and the name on the next
  // line loses its outer spaces.
  EXPECT_EQ(plan[0].id, "hb_acme_web_app_daily-pulse");
  EXPECT_EQ(plan[0].name, "Acme \u2014 daily pulse");
  EXPECT_EQ(plan[0].director_id, "operations");  // venture
  EXPECT_FALSE(plan[0].next_fire_at);
  EXPECT_EQ(plan[1].id, "hb_acme_web_app_ideas-scan");
  EXPECT_EQ(plan[1].director_id, "strategy-partner");
  // From Thursday 1 January 09:00, the coming Friday is the 2nd and the coming Monday is the 5th.
  EXPECT_EQ(plan[1].next_fire_at, "2026-01-02T15:00:00+00:00");  // the next Friday 15:00
  EXPECT_EQ(plan[2].id, "hb_acme_web_app_weekly-review");
  EXPECT_EQ(plan[2].next_fire_at, "2026-01-05T08:30:00+00:00");  // the next Monday 08:30
  for (const auto& b : plan) EXPECT_EQ(b.workspace_id, "ws");

  Entity not_ready = ready;
  not_ready.readiness.percent = 39;
  // A next question of only spaces counts as none, so the condition below carries the stock
  // question about the main goal.
  not_ready.readiness.next_question = "   ";
  auto setup = default_heartbeats_for_entity(not_ready, std::string("given"), now);
  ASSERT_EQ(setup.size(), 2u);
  EXPECT_EQ(setup[0].condition,
            "beat:setup:setup-brief | Ask exactly one question and stop: What is the main goal for this "
            "entity? Say "
            "in one line why the answer changes what this entity can do.");
  // The workspace passed in takes precedence over the entity's own "ws".
  EXPECT_EQ(setup[0].workspace_id, "given");

  // The readiness is still 40, but goals of only spaces do not count as a goal, so the setup plan
  // of two beats results. The primary goal is not used in their place.
  Entity blank_goal = ready;
  blank_goal.goals = "  ";
  blank_goal.setup.primary_goal = "hidden by the blank goals";
  EXPECT_EQ(default_heartbeats_for_entity(blank_goal, std::nullopt, now).size(), 2u);

  // The daily schedule is strictly after `now`.
  Entity personal = ready;
  personal.is_personal = true;
  personal.readiness.percent = 0;
  auto p = default_heartbeats_for_entity(personal, std::nullopt, at("2026-01-04T17:00:00Z"));  // a Sunday
  // The time passed in is exactly Sunday 17:00, the beat's own slot, so the next one is a week
  // later, on the 11th.
  EXPECT_EQ(p[1].next_fire_at, "2026-01-11T17:00:00+00:00");
}

TEST_F(HeartbeatStoreTest, ProvisionAndBackfillAreIdempotent) {
  Entity off = entity("off");
  // The runtime config is optional and must exist before its mode can be set.
  off.entity_runtime = EntityRuntimeConfig{};
  off.entity_runtime->heartbeat_mode = EntityHeartbeatMode::Off;
  Entity has_beat = entity("has-beat");
  // One beat that targets the entity is enough to hold back the defaults, even though it is
  // disabled and was not made by provisioning.
  Heartbeat users = beat("user-made");
  users.target_id = "has-beat";
  users.enabled = false;
  ASSERT_TRUE(run_coro(store->upsert(users)));

  EXPECT_EQ(run_coro(provision_default_heartbeats(store, off, std::nullopt, *clock)).value(), 0u);
  EXPECT_EQ(run_coro(provision_default_heartbeats(store, has_beat, std::nullopt, *clock)).value(), 0u);
  auto total =
      run_coro(backfill_default_heartbeats(store, {off, has_beat, entity("new1"), entity("new2")}, *clock));
  // Only new1 and new2 add beats, four between them. Off and has-beat add none, as in the single
  // calls above.
  EXPECT_EQ(total.value(), 4u);
  EXPECT_EQ(run_coro(backfill_default_heartbeats(store, {entity("new1"), entity("new2")}, *clock)).value(),
            0u);
  // The four defaults plus the user's own beat; the repeated backfill left no duplicates.
  EXPECT_EQ(run_coro(store->list_all()).value().size(), 5u);
}

}  // namespace
}  // namespace qv::gateway
