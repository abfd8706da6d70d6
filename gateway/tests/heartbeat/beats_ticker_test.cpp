// The heartbeat ticker over real stores on a SQLite file, with a clock the test sets: a due beat
// fires once (also when two tickers race for it), a pause made between listing and claiming or
// between claiming and firing holds, an unreadable row does not stop the others, and a store failure
// mid-pass hands the rest to the next pass. The dispatch of a fired beat is in
// beats_dispatch_test.cpp.

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

#include "gateway/src/heartbeat/heartbeat_dispatcher.hpp"
#include "gateway/src/heartbeat/heartbeat_ticker.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/tests/heartbeat/beats_ticker_fixture.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using beats_ticker::at;
using beats_ticker::beat;
using beats_ticker::BeatsTickerTest;
using beats_ticker::run_void;
using qv::test::run_coro;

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

}  // namespace
}  // namespace qv::gateway
