// The heartbeat ticker and dispatcher over real stores on a SQLite file, with a clock the test sets:
// a due beat fires once (also when two tickers race for it), a pause made between listing and
// claiming or between claiming and firing holds, an unreadable row does not stop the others, a
// store failure mid-pass hands the rest to the next pass, and a dispatch records its result and
// announces it (or only records a canned one, or skips a beat aimed at another workspace's entity).

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/heartbeat/heartbeat_dispatcher.hpp"
#include "gateway/src/heartbeat/heartbeat_ticker.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;

Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  return parse_rfc3339(text).value();
}

void run_void(asio::awaitable<void> coro) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(coro), [&error](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

Heartbeat beat(std::string id, std::optional<std::string> next_fire_at, std::string target = "e1") {
  Heartbeat b;
  b.id = std::move(id);
  b.workspace_id = "default";
  b.name = "beat " + b.id;
  b.target_kind = "entity";
  b.target_id = std::move(target);
  b.director_id = "operations";
  b.cadence_secs = 3600;
  b.next_fire_at = std::move(next_fire_at);
  b.created_at = "2026-01-01T00:00:00+00:00";
  b.updated_at = b.created_at;
  return b;
}

class CountingDispatcher final : public HeartbeatDispatcher {
 public:
  asio::awaitable<void> dispatch(Heartbeat b) override {
    std::lock_guard lock(mutex);
    seen.push_back(b);
    co_return;
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& b : seen) out.push_back(b.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex mutex;
  std::vector<Heartbeat> seen;
};

// The real store, with a hook that runs between two of its steps, and an optional failing claim.
class HookedStore final : public HeartbeatStore {
 public:
  explicit HookedStore(std::shared_ptr<DbHeartbeatStore> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Status> upsert(Heartbeat b) override { co_return co_await inner_->upsert(std::move(b)); }
  asio::awaitable<Result<std::optional<Heartbeat>>> get(std::string id) override {
    co_return co_await inner_->get(std::move(id));
  }
  asio::awaitable<Result<std::vector<Heartbeat>>> list_all() override {
    co_return co_await inner_->list_all();
  }
  asio::awaitable<Result<std::vector<HeartbeatTarget>>> targets_aimed_at(
      std::string kind, std::vector<std::string> ids) override {
    co_return co_await inner_->targets_aimed_at(std::move(kind), std::move(ids));
  }
  asio::awaitable<Result<std::vector<HeartbeatTarget>>> targets_of(std::vector<std::string> ids) override {
    co_return co_await inner_->targets_of(std::move(ids));
  }
  asio::awaitable<Result<std::vector<Heartbeat>>> list_due(Timestamp now) override {
    auto due = co_await inner_->list_due(now);
    if (after_list) co_await after_list();
    co_return due;
  }
  asio::awaitable<Result<bool>> try_claim(Heartbeat listed, std::string token, Timestamp until) override {
    if (listed.id == failing_claim) co_return fail("claim heartbeat {}: database is locked", listed.id);
    auto won = co_await inner_->try_claim(std::move(listed), std::move(token), until);
    if (after_claim) co_await after_claim();
    co_return won;
  }
  asio::awaitable<Status> remove(std::string id) override {
    co_return co_await inner_->remove(std::move(id));
  }
  asio::awaitable<Result<bool>> record_fire(std::string id, std::string token, Timestamp fired,
                                            Timestamp next) override {
    co_return co_await inner_->record_fire(std::move(id), std::move(token), fired, next);
  }
  asio::awaitable<Result<bool>> disable_claimed(std::string id, std::string token) override {
    co_return co_await inner_->disable_claimed(std::move(id), std::move(token));
  }
  asio::awaitable<Result<bool>> update_definition(Heartbeat b, std::string seen, bool changed,
                                                  Timestamp now) override {
    co_return co_await inner_->update_definition(std::move(b), std::move(seen), changed, now);
  }
  asio::awaitable<Result<std::vector<bool>>> claim_all(std::vector<HeartbeatClaim> claims) override {
    for (const auto& c : claims) {
      if (c.listed.id == failing_claim) co_return fail("claim heartbeat {}: database is locked", c.listed.id);
    }
    auto won = co_await inner_->claim_all(std::move(claims));
    if (after_claim) co_await after_claim();
    co_return won;
  }
  asio::awaitable<Result<std::vector<bool>>> finish_all(std::vector<HeartbeatFire> fires) override {
    if (failing_finish) co_return fail("record heartbeat fire: disk I/O error");
    co_return co_await inner_->finish_all(std::move(fires));
  }
  std::function<asio::awaitable<void>()> after_list;
  std::function<asio::awaitable<void>()> after_claim;
  std::string failing_claim;
  bool failing_finish = false;

 private:
  std::shared_ptr<DbHeartbeatStore> inner_;
};

class BeatsTickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_database("file://" + (dir_.path() / "db").string(), pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    store_ = std::make_shared<DbHeartbeatStore>(db_, clock_);
    ASSERT_TRUE(run_coro(store_->init_schema()));
  }
  void put(const Heartbeat& b) { ASSERT_TRUE(run_coro(store_->upsert(b))); }
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  Heartbeat stored(const std::string& id) { return run_coro(store_->get(id)).value().value(); }
  // Pauses the beat the way the endpoint does: only its definition columns.
  asio::awaitable<void> pause(std::string id) {
    auto got = co_await store_->get(id);
    Heartbeat b = **got;
    const std::string seen = b.updated_at;
    b.enabled = false;
    b.updated_at = "2026-02-01T12:00:01+00:00";
    auto done = co_await store_->update_definition(b, seen, false, clock_->now());
    EXPECT_TRUE(done && *done);
  }

  BlockingPools pools_;
  qv::test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(at("2026-02-01T12:00:00Z"));
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<DbHeartbeatStore> store_;
};

TEST_F(BeatsTickerTest, DueBeatFiresOnceAndMovesOn) {
  put(beat("due", "2026-02-01T11:59:59+00:00"));
  put(beat("never-fired", std::nullopt));
  put(beat("later", "2026-02-01T12:00:01+00:00"));
  Heartbeat no_schedule = beat("no-schedule", std::nullopt);
  no_schedule.cadence_secs.reset();
  no_schedule.cron = "0 9 * * *";  // five fields: no valid schedule
  put(no_schedule);

  auto dispatcher = std::make_shared<CountingDispatcher>();
  HeartbeatTicker ticker(store_, dispatcher, 30, clock_);
  auto pass = run_coro(ticker.run_one_tick());
  ASSERT_TRUE(pass) << pass.error().joined();
  EXPECT_EQ(dispatcher->ids(), (std::vector<std::string>{"due", "never-fired"}));
  EXPECT_EQ(ticker.in_flight(), 0u);

  // The dispatcher got the beat as listed; the table already holds the next schedule.
  for (const auto& seen : dispatcher->seen) {
    if (seen.id == "due") {
      EXPECT_EQ(seen.next_fire_at, "2026-02-01T11:59:59+00:00");
    }
  }
  Heartbeat fired = stored("due");
  EXPECT_EQ(fired.last_fired_at, "2026-02-01T12:00:00+00:00");
  EXPECT_EQ(fired.next_fire_at, "2026-02-01T13:00:00+00:00");
  EXPECT_EQ(fired.lease_token, std::nullopt);
  Heartbeat disabled = stored("no-schedule");
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.next_fire_at, std::nullopt);

  // A second pass at the same time finds nothing due.
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  EXPECT_EQ(dispatcher->seen.size(), 2u);
}

TEST_F(BeatsTickerTest, TwoTickersRacingClaimEachBeatOnce) {
  for (int i = 0; i < 20; ++i) put(beat("hb" + std::to_string(i), "2026-02-01T11:00:00+00:00"));
  auto dispatcher = std::make_shared<CountingDispatcher>();
  // Two tickers, as two gateway processes on one database, with their own store handles.
  auto other_store = std::make_shared<DbHeartbeatStore>(db_, clock_);
  HeartbeatTicker a(store_, dispatcher, 30, clock_);
  HeartbeatTicker b(other_store, dispatcher, 30, clock_);
  asio::io_context io;
  std::atomic<int> done{0};
  for (auto* t : {&a, &b}) {
    asio::co_spawn(io, t->run_one_tick(), [&done](std::exception_ptr, Status s) {
      EXPECT_TRUE(s);
      ++done;
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 2);
  auto ids = dispatcher->ids();
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a beat fired twice";
}

TEST_F(BeatsTickerTest, PauseBetweenListingAndClaimingHolds) {
  put(beat("hb", "2026-02-01T11:00:00+00:00"));
  auto hooked = std::make_shared<HookedStore>(store_);
  hooked->after_list = [this]() -> asio::awaitable<void> { co_await pause("hb"); };
  auto dispatcher = std::make_shared<CountingDispatcher>();
  HeartbeatTicker ticker(hooked, dispatcher, 30, clock_);
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  EXPECT_TRUE(dispatcher->seen.empty());
  Heartbeat after = stored("hb");
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.next_fire_at, "2026-02-01T11:00:00+00:00");
  EXPECT_EQ(after.lease_token, std::nullopt);
  EXPECT_EQ(ticker.in_flight(), 0u);
}

TEST_F(BeatsTickerTest, PauseBetweenClaimingAndFiringHolds) {
  put(beat("hb", "2026-02-01T11:00:00+00:00"));
  auto hooked = std::make_shared<HookedStore>(store_);
  hooked->after_claim = [this]() -> asio::awaitable<void> { co_await pause("hb"); };
  auto dispatcher = std::make_shared<CountingDispatcher>();
  HeartbeatTicker ticker(hooked, dispatcher, 30, clock_);
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  // The fire that was already claimed goes ahead once; the pause survives it.
  EXPECT_EQ(dispatcher->seen.size(), 1u);
  Heartbeat after = stored("hb");
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.next_fire_at, "2026-02-01T13:00:00+00:00");
  clock_->set(at("2026-02-01T14:00:00Z"));
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  EXPECT_EQ(dispatcher->seen.size(), 1u);
}

TEST_F(BeatsTickerTest, UnreadableRowDoesNotStopTheOthers) {
  put(beat("good", std::nullopt));
  ASSERT_TRUE(
      run_coro(db_->execute("INSERT INTO heartbeats (id, data, enabled, target_kind, director_id) VALUES "
                            "('broken', '{\"name\":7}', 1, "
                            "'entity', 'operations')")));
  ASSERT_TRUE(
      run_coro(db_->execute("INSERT INTO heartbeats (id, data, enabled, target_kind, director_id) VALUES "
                            "('garbage', 'not json', 1, "
                            "'entity', 'operations')")));
  auto dispatcher = std::make_shared<CountingDispatcher>();
  HeartbeatTicker ticker(store_, dispatcher, 30, clock_);
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  EXPECT_EQ(dispatcher->ids(), (std::vector<std::string>{"good"}));
}

TEST_F(BeatsTickerTest, StoreFailuresHandTheBeatsToALaterPass) {
  for (const char* id : {"a", "b", "c"}) put(beat(id, "2026-02-01T11:00:00+00:00"));
  auto hooked = std::make_shared<HookedStore>(store_);
  hooked->failing_claim = "b";
  auto dispatcher = std::make_shared<CountingDispatcher>();
  HeartbeatTicker ticker(hooked, dispatcher, 30, clock_);
  auto pass = run_coro(ticker.run_one_tick());
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().joined().find("database is locked"), std::string::npos);
  EXPECT_TRUE(dispatcher->seen.empty());
  EXPECT_EQ(ticker.in_flight(), 0u);

  // The claims are won but the fires cannot be written: nothing is dispatched, and the leases keep
  // the beats until they run out.
  hooked->failing_claim.clear();
  hooked->failing_finish = true;
  ASSERT_FALSE(run_coro(ticker.run_one_tick()));
  EXPECT_TRUE(dispatcher->seen.empty());
  EXPECT_EQ(ticker.in_flight(), 0u);
  hooked->failing_finish = false;
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  EXPECT_TRUE(dispatcher->seen.empty());

  clock_->advance(HeartbeatTicker::kLease + std::chrono::seconds(1));
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  EXPECT_EQ(dispatcher->ids(), (std::vector<std::string>{"a", "b", "c"}));
}

// Never finishes on its own; says whether it was cut off.
class HangingDispatcher final : public HeartbeatDispatcher {
 public:
  asio::awaitable<void> dispatch(Heartbeat) override {
    ++calls;
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) cut = true;
  }
  std::atomic<bool> cut{false};
  std::atomic<int> calls{0};
};

TEST_F(BeatsTickerTest, HungDispatchIsCutOffAndTheBeatFiresAgainLater) {
  put(beat("hb", std::nullopt));
  auto hanging = std::make_shared<HangingDispatcher>();
  HeartbeatTicker ticker(store_, hanging, 30, clock_, std::nullopt, std::chrono::milliseconds(50));
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));  // returns once the cut-off dispatch has ended
  EXPECT_TRUE(hanging->cut);
  EXPECT_EQ(ticker.in_flight(), 0u);
  // Released from the in-flight set, it fires at its next time.
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  EXPECT_EQ(hanging->calls.load(), 2);
}

// Joins two halves, five times over; each half hops through the executor, then holds its thread
// for a moment and notes how many halves are inside at once.
class JoiningDispatcher final : public HeartbeatDispatcher {
 public:
  asio::awaitable<void> dispatch(Heartbeat) override {
    using namespace asio::experimental::awaitable_operators;
    for (int round = 0; round < 5; ++round) {
      auto both = half() && half();
      co_await std::move(both);
      ++rounds;
    }
  }
  std::atomic<int> rounds{0};
  std::atomic<int> most{0};

 private:
  asio::awaitable<void> half() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    const int now = ++inside_;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside_;
  }
  std::atomic<int> inside_{0};
};

// The gateway hands the ticker its multi-threaded executor. Joins and races inside a dispatch are
// only sound while the dispatch's coroutines never run at the same time: otherwise a half that ends
// on another thread while the join is still being set up tears the dispatch's cancellation slot.
TEST_F(BeatsTickerTest, TheHalvesOfOneDispatchNeverRunAtOnceOnAThreadedExecutor) {
  put(beat("hb", std::nullopt));
  auto joining = std::make_shared<JoiningDispatcher>();
  asio::io_context io;
  HeartbeatTicker ticker(store_, joining, 30, clock_, io.get_executor());
  Status pass = fail("the pass did not end");
  asio::co_spawn(io, ticker.run_one_tick(), [&pass](std::exception_ptr, Status s) { pass = std::move(s); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(pass) << pass.error().joined();
  EXPECT_EQ(joining->rounds.load(), 5);
  EXPECT_EQ(joining->most.load(), 1);
}

TEST(BeatsTicker, PeriodZeroTicksEverySecond) {
  HeartbeatTicker ticker(nullptr, nullptr, 0);
  EXPECT_EQ(ticker.period(), std::chrono::seconds(1));
}

// ---- dispatch ----

// Answers every run with a fixed text, or fails; records what it was given.
class ScriptedRunner final : public DirectorRunnerHandle {
 public:
  asio::awaitable<Result<DirectorRun>> run(DirectorBeat b) override {
    beats.push_back(b);
    if (fail_first) co_return fail("provider down");
    co_return DirectorRun{answer, "director-model", 10, 5, 7};
  }
  asio::awaitable<std::optional<Result<DirectorRun>>> run_local_retry(DirectorBeat b) override {
    ++retries;
    if (!local) co_return std::nullopt;
    beats.push_back(b);
    co_return Result<DirectorRun>(DirectorRun{"local " + answer, "local-model", 1, 1, 1});
  }
  std::string answer = "Ship the invoice today.";
  bool fail_first = false;
  bool local = false;
  int retries = 0;
  std::vector<DirectorBeat> beats;
};

Director director(std::string id, std::string group) {
  Director d;
  d.id = std::move(id);
  d.slug = d.id + "-slug";
  d.name = "Director " + d.id;
  d.group_id = std::move(group);
  return d;
}

DirectorLookup lookup(std::vector<Director> all) {
  auto shared = std::make_shared<std::vector<Director>>(std::move(all));
  DirectorLookup l;
  l.get = [shared](std::string id) -> asio::awaitable<std::optional<Director>> {
    for (const auto& d : *shared)
      if (d.id == id) co_return d;
    co_return std::nullopt;
  };
  l.get_by_slug = [shared](std::string slug) -> asio::awaitable<std::optional<Director>> {
    for (const auto& d : *shared)
      if (d.slug == slug) co_return d;
    co_return std::nullopt;
  };
  l.list_all = [shared]() -> asio::awaitable<std::vector<Director>> { co_return *shared; };
  return l;
}

class BeatsDispatchTest : public BeatsTickerTest {
 protected:
  void SetUp() override {
    BeatsTickerTest::SetUp();
    results_ = std::make_shared<DbHeartbeatResultsStore>(db_);
    ASSERT_TRUE(run_coro(results_->init_schema()));
    missions_ = std::make_shared<MissionStore>(db_);
    ASSERT_TRUE(run_coro(missions_->init_schema()));
    auto services = std::make_shared<WorldServices>();
    services->missions = missions_;
    services->heartbeats = store_;
    services_ = services;
    world_ = ControlState::fresh("openai", "http://127.0.0.1:9/v1", "operator");
    world_->entities.write([](std::vector<Entity>& v) {
      Entity bakery;
      bakery.id = "e1";
      bakery.name = "Bakery";
      bakery.status = "active";
      Entity foreign = bakery;
      foreign.id = "e-acme";
      foreign.name = "Acme secret";
      foreign.owner = "acme";
      v = {bakery, foreign};
    });
    runner_ = std::make_shared<ScriptedRunner>();
  }
  std::shared_ptr<ChatHeartbeatDispatcher> dispatcher(std::vector<Director> directors, bool drive = false) {
    HeartbeatDispatchInputs in;
    in.world = world_;
    in.services = services_;
    in.results = results_;
    in.directors = lookup(std::move(directors));
    in.runner = runner_;
    in.clock = clock_;
    if (drive) {
      PlannerModel none;
      none.resolve = [](const ControlState&, const config::AppConfig&) {
        return std::optional<PlannerClient>();
      };
      in.drive = DriveLoop{world_, services_, std::make_shared<const config::AppConfig>(), none};
    }
    return std::make_shared<ChatHeartbeatDispatcher>(std::move(in));
  }
  std::vector<OperatorFeedEvent> feed() { return world_->operator_feed.unlocked(); }
  std::vector<HeartbeatResult> results_of(const std::string& entity) {
    return run_coro(results_->list_for_entity(entity, 10)).value();
  }

  std::shared_ptr<DbHeartbeatResultsStore> results_;
  std::shared_ptr<MissionStore> missions_;
  std::shared_ptr<const WorldServices> services_;
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<ScriptedRunner> runner_;
};

TEST_F(BeatsDispatchTest, FiredBeatRecordsItsResultAndAnnouncesIt) {
  Heartbeat hb = beat("hb-pulse", std::nullopt);
  hb.director_id = "operations";  // a group: resolved to its first active director
  hb.condition = "beat:reminder:daily-pulse | Blockers first.";
  put(hb);
  Director inactive = director("d-old", "operations");
  inactive.is_active = false;
  HeartbeatTicker ticker(store_, dispatcher({inactive, director("d-ops", "operations")}), 30, clock_);
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));

  auto recorded = results_of("e1");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].summary, "Ship the invoice today.");
  EXPECT_EQ(recorded[0].heartbeat_id, "hb-pulse");
  EXPECT_EQ(recorded[0].director_id, "operations");
  EXPECT_EQ(recorded[0].workspace_id, "default");
  EXPECT_EQ(recorded[0].fired_at, "2026-02-01T12:00:00+00:00");
  EXPECT_EQ(recorded[0].fired_at, recorded[0].created_at);
  EXPECT_EQ(recorded[0].id.rfind("hbr_", 0), 0u);

  ASSERT_EQ(runner_->beats.size(), 1u);
  EXPECT_EQ(runner_->beats[0].director.id, "d-ops");
  const auto& brief = runner_->beats[0].brief;
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->kind, BeatConditionKind::Reminder);
  EXPECT_EQ(brief->standing_brief, "Blockers first.");

  auto events = feed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, OperatorFeedKind::HeartbeatResult);
  EXPECT_EQ(events[0].title, "Director d-ops \u00b7 Bakery");
  EXPECT_EQ(events[0].detail, "Ship the invoice today.");
  EXPECT_EQ(events[0].entityId, "e1");

  // The next beat of that entity is briefed with this one.
  clock_->set(at("2026-02-01T13:00:00Z"));
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  ASSERT_EQ(runner_->beats.size(), 2u);
  const auto& next_brief = runner_->beats[1].brief;
  ASSERT_TRUE(next_brief);
  EXPECT_EQ(next_brief->recent_beats, (std::vector<std::string>{"Ship the invoice today."}));
}

TEST_F(BeatsDispatchTest, FallbacksAndRefusals) {
  struct Case {
    const char* name;
    std::string director_key;
    std::string target;
    bool fail_first;
    bool local;
    size_t results;  // recorded for the target
    size_t feed_events;
    std::string summary_start;
    std::optional<std::string> workspace = "default";
  };
  const std::vector<Case> cases = {
      {"no director: canned, recorded, not announced", "nobody", "e1", false, false, 1, 0,
       "Heartbeat \u2014 nobody director \u2014 2026-02-01 12:00 UTC.\nNo pinned mission notes for Bakery"},
      {"failed run, local retry answers", "d-ops", "e1", true, true, 1, 1, "local Ship"},
      {"failed run, no local lane: canned", "d-ops-slug", "e1", true, false, 1, 0,
       "Heartbeat \u2014 Director d-ops"},
      {"another workspace's entity: skipped", "d-ops", "e-acme", false, false, 0, 0, ""},
      {"unknown entity: placeholder", "d-ops", "gone", false, false, 1, 1, "Ship"},
      {"a beat naming no workspace looks at its own entity", "d-ops", "e-acme", false, false, 1, 1, "Ship",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->fail_first = c.fail_first;
    runner_->local = c.local;
    world_->operator_feed.unlocked().clear();
    Heartbeat hb = beat("hb-" + c.target + c.director_key, std::nullopt, c.target);
    hb.director_id = c.director_key;
    hb.workspace_id = c.workspace;
    run_void(dispatcher({director("d-ops", "operations")})->dispatch(hb));
    auto recorded = results_of(c.target);
    ASSERT_EQ(recorded.size(), c.results);
    EXPECT_EQ(feed().size(), c.feed_events);
    if (c.results) {
      EXPECT_EQ(recorded[0].summary.rfind(c.summary_start, 0), 0u) << recorded[0].summary;
    }
    run_coro(results_->delete_for_entity(c.target));
  }
  EXPECT_EQ(feed().size(), 1u);
  EXPECT_EQ(feed()[0].title, "Director d-ops \u00b7 Acme secret");
}

TEST_F(BeatsDispatchTest, DriveBeatAdvancesTheMissionLoop) {
  Mission m;
  m.id = "m1";
  m.entity_id = "e1";
  m.title = "  Launch the shop ";
  m.status = MissionStatus::Active;
  m.loop_config = MissionLoopConfig{};
  m.loop_config->definitionOfDone = "the shop is online";
  m.created_at = m.updated_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(run_coro(missions_->upsert(m)));
  world_->missions.write([&](std::vector<Mission>& v) { v = {m}; });
  Heartbeat drive = beat("hb_e1_mission-drive", std::nullopt);
  drive.condition =
      "beat:drive:mission-drive | Push the active mission one iteration toward its definition of done.";

  struct Case {
    const char* name;
    std::optional<AutomationMode> automation;  // none: no runtime settings
    std::vector<TaskStatus> tasks;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"held: entity does not run work automatically",
       AutomationMode::Manual,
       {},
       "Holding: \"Launch the shop\" is ready to drive, but Bakery is not set to run work automatically. "
       "Turn on "
       "auto-run for this entity to let it proceed."},
      {"planning fails without a model",
       std::nullopt,
       {},
       "Could not plan the next step for \"Launch the shop\" this time \u2014 the model was unavailable. "
       "Trying "
       "again on the next beat."},
      {"work still open: the director reports",
       std::nullopt,
       {TaskStatus::Queued},
       "Ship the invoice today."},
      {"all work done: the mission completes",
       std::nullopt,
       {TaskStatus::Completed},
       "\"Launch the shop\" is done \u2014 the definition of done is met."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_->entities.write([&](std::vector<Entity>& v) {
      v[0].entity_runtime.reset();
      if (c.automation) {
        v[0].entity_runtime = EntityRuntimeConfig{};
        v[0].entity_runtime->automation_mode = *c.automation;
        v[0].entity_runtime->heartbeat_mode = EntityHeartbeatMode::Execute;
      }
    });
    world_->tasks.write([&](std::vector<Task>& v) {
      v.clear();
      for (size_t i = 0; i < c.tasks.size(); ++i) {
        Task t;
        t.id = "t" + std::to_string(i);
        t.title = "step";
        t.mission_id = "m1";
        t.entity_id = "e1";
        t.status = c.tasks[i];
        v.push_back(t);
      }
    });
    run_void(dispatcher({director("d-ops", "operations")}, true)->dispatch(drive));
    auto recorded = results_of("e1");
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded[0].summary, c.summary);
    run_coro(results_->delete_for_entity("e1"));
  }
  EXPECT_EQ(world_->missions.read([](const auto& v) { return v[0].status; }), MissionStatus::Completed);
}

}  // namespace
}  // namespace qv::gateway
