// The heartbeat store on each database engine: the next fire time of a schedule, the firing columns
// written apart from the definition (so a pause or an edit made meanwhile holds), the edit guard,
// a beat read just after it fired not claimed again, the upgrade of a table of the first version,
// the default beats' id collisions and their backfill by target, result retention, and the briefs the
// store keeps for listings, which follow each of its writes.

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/heartbeat_schedule.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "memory/database.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace beats_store_test {

using qv::test::run_coro;

Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  return parse_rfc3339(text).value();
}

Heartbeat beat(std::string id, std::optional<std::string> next_fire_at = std::nullopt) {
  Heartbeat b;
  b.id = std::move(id);
  b.workspace_id = "default";
  b.name = "beat " + b.id;
  b.target_kind = "entity";
  b.target_id = "e1";
  b.director_id = "operations";
  b.cadence_secs = 3600;
  b.next_fire_at = std::move(next_fire_at);
  b.created_at = "2026-01-01T00:00:00+00:00";
  b.updated_at = b.created_at;
  return b;
}

TEST(BeatsSchedule, NextFireTime) {
  struct Case {
    const char* name;
    std::optional<std::string> cron;
    std::optional<uint64_t> cadence;
    const char* after;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"cron strictly after", "0 0 9 * * *", std::nullopt, "2026-01-01T09:00:00Z",
       "2026-01-02T09:00:00+00:00"},
      {"cron by weekday name", "0 30 8 * * MON", 60, "2026-01-01T00:00:00Z", "2026-01-05T08:30:00+00:00"},
      {"seven fields with a year", "0 0 0 1 1 * 2027", std::nullopt, "2026-06-01T00:00:00Z",
       "2027-01-01T00:00:00+00:00"},
      {"cron wins over cadence", "0 0 * * * *", 60, "2026-01-01T09:30:00Z", "2026-01-01T10:00:00+00:00"},
      {"five fields fall back to the cadence", "0 9 * * *", 90, "2026-01-01T09:00:00Z",
       "2026-01-01T09:01:30+00:00"},
      {"five fields without cadence", "0 9 * * *", std::nullopt, "2026-01-01T09:00:00Z", std::nullopt},
      {"a year in the past falls back", "0 0 0 1 1 * 2020", 10, "2026-01-01T00:00:00Z",
       "2026-01-01T00:00:10+00:00"},
      {"cadence 0 is none", std::nullopt, 0, "2026-01-01T09:00:00Z", std::nullopt},
      {"cadence past the calendar is none", std::nullopt, 18'000'000'000ull, "2026-01-01T00:00:00Z",
       std::nullopt},
  };
  for (const auto& c : cases) {
    Heartbeat b = beat("x");
    b.cron = c.cron;
    b.cadence_secs = c.cadence;
    auto next = heartbeat_store::next_fire_at(b, at(c.after));
    std::optional<std::string> text = next ? std::optional<std::string>(format_rfc3339(*next)) : std::nullopt;
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

class BeatsStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir_.path(), &why);
    if (!url) GTEST_SKIP() << why;
    url_ = *url;
    open();
  }

  void open() {
    store_.reset();
    db_.reset();
    auto db = memory::open_database(url_, pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    store_ = std::make_shared<DbHeartbeatStore>(db_, clock_);
    auto schema = run_coro(store_->init_schema());
    ASSERT_TRUE(schema) << schema.error().joined();
  }
  void put(const Heartbeat& b) {
    auto s = run_coro(store_->upsert(b));
    ASSERT_TRUE(s) << s.error().joined();
  }
  Heartbeat stored(const std::string& id) {
    auto got = run_coro(store_->get(id));
    EXPECT_TRUE(got && *got) << id;
    return got && *got ? **got : Heartbeat{};
  }

  BlockingPools pools_;
  qv::test::TempDir dir_;
  std::string url_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(at("2026-02-01T12:00:00Z"));
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<DbHeartbeatStore> store_;
};

TEST_P(BeatsStoreTest, FireWritesOnlyTheFiringColumnsSoAPauseHolds) {
  put(beat("hb", "2026-02-01T11:00:00+00:00"));
  auto due = run_coro(store_->list_due(clock_->now())).value();
  ASSERT_EQ(due.size(), 1u);
  ASSERT_TRUE(run_coro(store_->try_claim(due[0], "token", clock_->now() + std::chrono::minutes(10))).value());

  // The user pauses and renames the beat while it is claimed.
  Heartbeat paused = stored("hb");
  paused.enabled = false;
  paused.name = "renamed";
  paused.updated_at = "2026-02-01T12:00:01+00:00";
  ASSERT_TRUE(run_coro(store_->update_definition(paused, due[0].updated_at, false, clock_->now())).value());

  ASSERT_TRUE(
      run_coro(store_->record_fire("hb", "token", clock_->now(), at("2026-02-01T13:00:00Z"))).value());
  Heartbeat after = stored("hb");
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.name, "renamed");
  EXPECT_EQ(after.last_fired_at, "2026-02-01T12:00:00+00:00");
  EXPECT_EQ(after.next_fire_at, "2026-02-01T13:00:00+00:00");
  EXPECT_EQ(after.lease_token, std::nullopt);
  EXPECT_EQ(after.lease_until, std::nullopt);
  EXPECT_TRUE(run_coro(store_->list_due(at("2026-02-02T00:00:00Z"))).value().empty());

  // Writes under a lease that is no longer the caller's change nothing.
  EXPECT_FALSE(
      run_coro(store_->record_fire("hb", "token", clock_->now(), at("2026-02-09T00:00:00Z"))).value());
  EXPECT_FALSE(run_coro(store_->disable_claimed("hb", "token")).value());
  EXPECT_EQ(stored("hb").next_fire_at, "2026-02-01T13:00:00+00:00");
}

// A second claimer that read the beat just after the first one fired it holds it with its next time
// already written: none of the claims may win it again before that time.
TEST_P(BeatsStoreTest, ABeatReadAfterItFiredCannotBeClaimedAgain) {
  put(beat("hb", "2026-02-01T11:00:00+00:00"));
  const Timestamp now = clock_->now();
  const Timestamp lease_end = now + std::chrono::minutes(10);
  auto listed = run_coro(store_->list_due(now)).value();
  ASSERT_EQ(listed.size(), 1u);
  auto first = run_coro(
      store_->fire_all({HeartbeatClaim{listed[0], "first", lease_end, now, at("2026-02-01T13:00:00Z")}}));
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, std::vector<bool>{true});

  EXPECT_TRUE(run_coro(store_->list_due(now)).value().empty());
  const Heartbeat reread = stored("hb");
  ASSERT_EQ(reread.next_fire_at, "2026-02-01T13:00:00+00:00");
  const HeartbeatClaim late{reread, "second", lease_end, now, at("2026-02-01T14:00:00Z")};
  auto fired = run_coro(store_->fire_all({late}));
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, std::vector<bool>{false});
  auto claimed = run_coro(store_->claim_all({late}));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, std::vector<bool>{false});
  EXPECT_FALSE(run_coro(store_->try_claim(reread, "second", lease_end)).value());
  const Heartbeat after = stored("hb");
  EXPECT_EQ(after.next_fire_at, "2026-02-01T13:00:00+00:00");
  EXPECT_EQ(after.lease_token, std::nullopt);

  // At its next time it is due again, and claimed once.
  clock_->set(at("2026-02-01T13:00:00Z"));
  EXPECT_TRUE(run_coro(store_->try_claim(reread, "third", at("2026-02-01T13:10:00Z"))).value());
  EXPECT_FALSE(run_coro(store_->try_claim(reread, "fourth", at("2026-02-01T13:10:00Z"))).value());
}

TEST_P(BeatsStoreTest, EditsAreGuardedAgainstOtherEditsAndFiresUnderWay) {
  put(beat("hb", "2026-02-01T13:00:00+00:00"));
  Heartbeat first = stored("hb");
  first.name = "first edit";
  first.updated_at = "2026-02-01T12:00:01+00:00";
  ASSERT_TRUE(
      run_coro(store_->update_definition(first, "2026-01-01T00:00:00+00:00", false, clock_->now())).value());
  // A second edit made from the same reading lost the race.
  Heartbeat second = first;
  second.name = "second edit";
  second.updated_at = "2026-02-01T12:00:02+00:00";
  EXPECT_FALSE(
      run_coro(store_->update_definition(second, "2026-01-01T00:00:00+00:00", false, clock_->now())).value());
  EXPECT_EQ(stored("hb").name, "first edit");

  // While a fire holds the lease, a new schedule waits; a rename does not.
  Heartbeat listed = stored("hb");
  clock_->set(at("2026-02-01T13:00:00Z"));
  ASSERT_TRUE(run_coro(store_->try_claim(listed, "t", at("2026-02-01T13:10:00Z"))).value());
  Heartbeat rescheduled = stored("hb");
  rescheduled.cron = "0 0 6 * * *";
  rescheduled.next_fire_at = "2026-02-02T06:00:00+00:00";
  rescheduled.updated_at = "2026-02-01T13:00:01+00:00";
  EXPECT_FALSE(
      run_coro(store_->update_definition(rescheduled, first.updated_at, true, clock_->now())).value());
  rescheduled.cron.reset();
  rescheduled.next_fire_at = listed.next_fire_at;
  EXPECT_TRUE(
      run_coro(store_->update_definition(rescheduled, first.updated_at, false, clock_->now())).value());
  EXPECT_EQ(stored("hb").lease_token, "t");
}

TEST_P(BeatsStoreTest, TableOfTheFirstVersionIsUpgradedInPlace) {
  // The table as the first version defined it, with one beat that fired once.
  run_coro(db_->execute("DROP TABLE heartbeats"));
  run_coro(db_->execute("UPDATE schema_version SET version = 1 WHERE component = 'heartbeats'"));
  ASSERT_TRUE(
      run_coro(db_->execute("CREATE TABLE heartbeats (id TEXT PRIMARY KEY, data TEXT NOT NULL, enabled "
                            "INTEGER NOT NULL, target_kind TEXT "
                            "NOT NULL, target_id TEXT, director_id TEXT NOT NULL, next_fire_at TEXT, "
                            "lease_until TEXT, lease_token TEXT)")));
  const std::string doc =
      R"({"workspace_id":"default","name":"old","enabled":true,"target_kind":"entity","target_id":"e1",)"
      R"("director_id":"operations","cadence_secs":60,"last_fired_at":"2026-01-31T00:00:00+00:00",)"
      R"("next_fire_at":"2026-02-01T11:00:00+00:00","created_at":"2026-01-01T00:00:00+00:00",)"
      R"("updated_at":"2026-01-01T00:00:00+00:00"})";
  ASSERT_TRUE(run_coro(db_->execute(
      "INSERT INTO heartbeats (id, data, enabled, target_kind, target_id, director_id, next_fire_at) "
      "VALUES ('old', $1, 1, 'entity', 'e1', 'operations', '2026-02-01T11:00:00+00:00')",
      DbParams{doc})));
  open();

  Heartbeat old = stored("old");
  EXPECT_EQ(old.last_fired_at, "2026-01-31T00:00:00+00:00");
  EXPECT_EQ(old.next_fire_at, "2026-02-01T11:00:00+00:00");
  auto due = run_coro(store_->list_due(clock_->now())).value();
  ASSERT_EQ(due.size(), 1u);
  ASSERT_TRUE(run_coro(store_->try_claim(due[0], "t", at("2026-02-01T12:10:00Z"))).value());
  ASSERT_TRUE(run_coro(store_->record_fire("old", "t", clock_->now(), at("2026-02-01T12:01:00Z"))).value());
  EXPECT_EQ(stored("old").last_fired_at, "2026-02-01T12:00:00+00:00");
  Heartbeat edited = stored("old");
  edited.name = "edited";
  edited.updated_at = "2026-02-01T12:00:05+00:00";
  EXPECT_TRUE(run_coro(store_->update_definition(edited, old.updated_at, false, clock_->now())).value());
  EXPECT_EQ(stored("old").name, "edited");
}

TEST_P(BeatsStoreTest, DefaultBeatIdsThatCollideNeverOverwriteAnotherEntitysBeat) {
  Entity slash;
  slash.id = "acme/web";
  slash.name = "Acme web";
  Entity underscore = slash;
  underscore.id = "acme_web";
  underscore.name = "Acme underscore";

  auto first = run_coro(provision_default_heartbeats(store_, slash, std::string("default"), *clock_));
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ(*first, 2u);
  // Same ids ("hb_acme_web_…"), another entity: nothing is written over the first entity's beats.
  auto second = run_coro(provision_default_heartbeats(store_, underscore, std::string("default"), *clock_));
  ASSERT_TRUE(second) << second.error().joined();
  EXPECT_EQ(*second, 0u);
  const auto all = run_coro(store_->list_all()).value();
  for (const auto& b : all) EXPECT_EQ(b.target_id, "acme/web") << b.id;

  auto drive = run_coro(provision_drive_beat(store_, slash, "default", *clock_));
  ASSERT_TRUE(drive) << drive.error().joined();
  EXPECT_FALSE(run_coro(provision_drive_beat(store_, underscore, "default", *clock_)));
  EXPECT_EQ(stored("hb_acme_web_mission-drive").target_id, "acme/web");
}

// More entities and plan ids than one statement binds: each entity with a beat of its own is
// skipped, whatever else shares its id (a mission of the same id is no beat of the entity).
TEST_P(BeatsStoreTest, BackfillFindsTheBeatsOfManyEntitiesByTarget) {
  std::vector<Entity> entities;
  for (int i = 0; i < 250; ++i) {
    Entity e;
    e.id = "e" + std::to_string(i);
    e.name = "Entity " + e.id;
    e.workspace_id = i % 2 ? "acme" : "default";
    entities.push_back(e);
    if (i % 5 == 0) {
      Heartbeat own = beat("own-" + e.id);
      own.target_id = e.id;
      put(own);
    }
  }
  Heartbeat mission = beat("mission-e1");
  mission.target_kind = "mission";
  mission.target_id = "e1";
  put(mission);

  auto written = run_coro(backfill_default_heartbeats(store_, entities, *clock_));
  ASSERT_TRUE(written) << written.error().joined();
  EXPECT_EQ(*written, 200u * 2);
  std::vector<std::string> ids;
  for (const auto& e : entities) ids.push_back(e.id);
  auto aimed = run_coro(store_->targets_aimed_at("entity", ids));
  ASSERT_TRUE(aimed) << aimed.error().joined();
  EXPECT_EQ(aimed->size(), 50u + 400u);
  EXPECT_EQ(run_coro(store_->targets_aimed_at("mission", {"e1", "e2"})).value(),
            (std::vector<HeartbeatTarget>{{"mission-e1", "mission", "e1"}}));
  EXPECT_EQ(run_coro(store_->targets_of({"hb_e1_setup-brief", "own-e0", "none"})).value().size(), 2u);
  EXPECT_EQ(run_coro(backfill_default_heartbeats(store_, entities, *clock_)).value(), 0u);
}

// Each write is made while the briefs and the beats are kept (a listing just before it), so a write
// that left them stale shows in the listing after it.
TEST_P(BeatsStoreTest, KeptBriefsAndBeatsFollowEveryWriteOfTheStore) {
  // Each brief as one line, in the order of their ids (a PostgreSQL table lists rows in no set order).
  auto by_id = [](const std::vector<HeartbeatBrief>& briefs) {
    auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    std::vector<std::string> lines;
    for (const auto& b : briefs) {
      lines.push_back(b.id + " " + b.name + " " + text(b.workspace_id) + " " + text(b.target_id) +
                      (b.enabled ? " on " : " off ") + text(b.next_fire_at));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  auto kept = [&] {
    auto briefs = run_coro(store_->list_briefs([](const HeartbeatBrief&) { return true; }, 1000));
    EXPECT_TRUE(briefs) << briefs.error().joined();
    return by_id(briefs ? *briefs : std::vector<HeartbeatBrief>{});
  };
  // A store of its own over the same table keeps nothing yet: it reads the rows.
  auto read_rows = [&] {
    std::vector<Heartbeat> all = run_coro(DbHeartbeatStore(db_, clock_).list_all()).value();
    std::sort(all.begin(), all.end(), [](const Heartbeat& x, const Heartbeat& y) { return x.id < y.id; });
    return all;
  };
  auto listed = [&] {
    std::vector<Heartbeat> all = run_coro(store_->list_all()).value();
    std::sort(all.begin(), all.end(), [](const Heartbeat& x, const Heartbeat& y) { return x.id < y.id; });
    return all;
  };
  auto read_whole = [&] {
    std::vector<HeartbeatBrief> briefs;
    const std::vector<Heartbeat> all = read_rows();
    for (const auto& b : all) {
      briefs.push_back({b.id, b.name, b.workspace_id, b.target_id, b.enabled, b.next_fire_at});
    }
    return by_id(briefs);
  };
  auto lease = [&] { return clock_->now() + std::chrono::minutes(10); };
  auto claim = [&](const std::string& id, const std::string& token) {
    ASSERT_TRUE(run_coro(store_->try_claim(stored(id), token, lease())).value()) << id;
  };
  Heartbeat other_workspace = beat("c");
  other_workspace.workspace_id = "other";
  other_workspace.target_id.reset();

  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"beats made",
       [&] {
         put(beat("a", "2026-02-01T11:00:00+00:00"));
         put(beat("b", "2026-02-01T11:30:00+00:00"));
         put(other_workspace);
       }},
      {"a claimed", [&] { claim("a", "ta"); }},
      {"a fired",
       [&] {
         ASSERT_TRUE(
             run_coro(store_->record_fire("a", "ta", clock_->now(), at("2026-02-01T14:00:00Z"))).value());
       }},
      {"a fire under a lost lease",
       [&] {
         ASSERT_FALSE(
             run_coro(store_->record_fire("a", "ta", clock_->now(), at("2026-02-09T00:00:00Z"))).value());
       }},
      {"b claimed and fired together",
       [&] {
         auto fired = run_coro(store_->fire_all(
             {HeartbeatClaim{stored("b"), "tb", lease(), clock_->now(), at("2026-02-01T15:00:00Z")}}));
         ASSERT_EQ(fired.value(), std::vector<bool>{true});
       }},
      {"c without a schedule disabled",
       [&] {
         claim("c", "tc");
         ASSERT_TRUE(run_coro(store_->disable_claimed("c", "tc")).value());
       }},
      {"a and b fired as one pass",
       [&] {
         clock_->set(at("2026-02-01T16:00:00Z"));
         ASSERT_EQ(run_coro(store_->claim_all({HeartbeatClaim{stored("a"), "pa", lease(), {}, {}},
                                               HeartbeatClaim{stored("b"), "pb", lease(), {}, {}}}))
                       .value(),
                   (std::vector<bool>{true, true}));
         ASSERT_EQ(
             run_coro(store_->finish_all({HeartbeatFire{"a", "pa", clock_->now(), at("2026-02-01T17:00:00Z")},
                                          HeartbeatFire{"b", "pb", clock_->now(), std::nullopt}}))
                 .value(),
             (std::vector<bool>{true, true}));
       }},
      {"a renamed and rescheduled",
       [&] {
         Heartbeat edited = stored("a");
         const std::string seen = edited.updated_at;
         edited.name = "renamed";
         edited.target_id = "e2";
         edited.next_fire_at = "2026-02-03T06:00:00+00:00";
         edited.updated_at = "2026-02-01T16:00:01+00:00";
         ASSERT_TRUE(run_coro(store_->update_definition(edited, seen, true, clock_->now())).value());
       }},
      {"b replaced whole", [&] { put(beat("b", "2026-02-04T00:00:00+00:00")); }},
      {"a deleted", [&] { ASSERT_TRUE(run_coro(store_->remove("a"))); }},
  };
  auto shared = [&] { return run_coro(store_->list_all_shared()).value(); };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    kept();
    listed();
    const auto before = shared();
    // The same list while nothing is written, so what a listing derived from it still holds.
    EXPECT_EQ(shared(), before);
    write();
    EXPECT_EQ(kept(), read_whole());
    // The whole beats the store keeps for its listing, as the rows hold them; a list shared before
    // the write is never changed under its holder.
    EXPECT_EQ(listed(), read_rows());
    const auto after = shared();
    EXPECT_NE(after, before);
    std::vector<Heartbeat> now_shared = *after;
    std::sort(now_shared.begin(), now_shared.end(),
              [](const Heartbeat& x, const Heartbeat& y) { return x.id < y.id; });
    EXPECT_EQ(now_shared, read_rows());
  }
  EXPECT_EQ(kept().size(), 2u);

  // A filter and a limit pick from the kept briefs in the store's order.
  auto enabled = run_coro(store_->list_briefs([](const HeartbeatBrief& b) { return b.enabled; }, 5)).value();
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].id, "b");
  EXPECT_EQ(run_coro(store_->list_briefs([](const HeartbeatBrief&) { return true; }, 1)).value().size(), 1u);
}

TEST_P(BeatsStoreTest, ResultsOlderThanTheRetentionAreDeleted) {
  DbHeartbeatResultsStore results(db_);
  ASSERT_TRUE(run_coro(results.init_schema()));
  for (const auto& [id, fired] :
       std::vector<std::pair<std::string, std::string>>{{"old", "2025-10-01T00:00:00+00:00"},
                                                        {"edge", "2026-01-01T00:00:00+00:00"},
                                                        {"new", "2026-01-31T00:00:00+00:00"}}) {
    HeartbeatResult r{id, "hb", std::string("default"), std::string("e1"), "operations", fired, "s", fired};
    ASSERT_TRUE(run_coro(results.record(r)));
  }
  ASSERT_TRUE(run_coro(results.delete_fired_before(at("2026-01-01T00:00:00Z"))));
  std::vector<std::string> kept;
  const auto recent = run_coro(results.list_recent(10)).value();
  for (const auto& r : recent) kept.push_back(r.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"new", "edge"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, BeatsStoreTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace beats_store_test
}  // namespace qv::gateway
