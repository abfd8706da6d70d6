// The heartbeat dispatcher over real stores on a SQLite file, with a clock the test sets: a
// dispatch records its result and announces it (or only records a canned one, or skips a beat aimed
// at another workspace's entity), and a drive beat moves the mission loop on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "gateway/src/heartbeat/heartbeat_dispatcher.hpp"
#include "gateway/src/heartbeat/heartbeat_ticker.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/world/world_services.hpp"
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

// Answers every run with a fixed text, or fails; records what it was given.
class ScriptedRunner final : public DirectorRunnerHandle {
 public:
  // The beat is recorded before the failure check, so a failed run still leaves its beat for the
  // test to inspect.
  asio::awaitable<Result<DirectorRun>> run(DirectorBeat b) override {
    beats.push_back(b);
    if (fail_first) co_return fail("provider down");
    co_return DirectorRun{answer, "director-model", 10, 5, 7};
  }
  // An empty optional stands for having no local lane, which is different from a lane that fails.
  // The "local " prefix lets a recorded summary show which of the two calls produced it.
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
  // One entry for each run plus one for each retry that answered, so a failed run followed by a
  // local answer adds two.
  std::vector<DirectorBeat> beats;
};

// The slug differs from the id, so a case can show that either one finds the director. Both
// derived fields read d.id, since the parameter has been moved from.
Director director(std::string id, std::string group) {
  Director d;
  d.id = std::move(id);
  d.slug = d.id + "-slug";
  d.name = "Director " + d.id;
  d.group_id = std::move(group);
  return d;
}

DirectorLookup lookup(std::vector<Director> all) {
  // The three lookups share one list, which stays alive as long as any of them does, after this
  // function has returned.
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
  // Returns inactive directors too, so leaving them out is up to the caller.
  l.list_all = [shared]() -> asio::awaitable<std::vector<Director>> { co_return *shared; };
  return l;
}

// Adds to the ticker fixture what a dispatch needs: a results store and a mission store on the
// same database, a world with two entities, and the scripted runner. The tests reach into the
// world and the runner directly to set up a case and then read back what was recorded and
// announced.
class BeatsDispatchTest : public BeatsTickerTest {
 protected:
  void SetUp() override {
    // Has to run first: the stores below are built on the database that the base fixture provides.
    BeatsTickerTest::SetUp();
    results_ = std::make_shared<DbHeartbeatResultsStore>(db_);
    // Each store needs its tables before it is used, and a failure here stops the set-up instead
    // of surfacing later as a missing result.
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
      // A copy of the first entity with another id, name and owner. As the rest is equal, the
      // owner is what sets the two apart when a beat is refused.
      Entity foreign = bakery;
      foreign.id = "e-acme";
      foreign.name = "Acme secret";
      foreign.owner = "acme";
      v = {bakery, foreign};
    });
    runner_ = std::make_shared<ScriptedRunner>();
  }
  // Makes a new dispatcher on each call, but the world, stores, runner and clock are shared, so
  // settings changed between cases take effect and results carry over until they are deleted.
  std::shared_ptr<ChatHeartbeatDispatcher> dispatcher(std::vector<Director> directors, bool drive = false) {
    HeartbeatDispatchInputs in;
    in.world = world_;
    in.services = services_;
    in.results = results_;
    in.directors = lookup(std::move(directors));
    in.runner = runner_;
    in.clock = clock_;
    if (drive) {
      // A planner that never finds a client, so any attempt to plan a step ends as if the model
      // were unavailable.
      PlannerModel none;
      none.resolve = [](const ControlState&, const config::AppConfig&) {
        return std::optional<PlannerClient>();
      };
      in.drive = DriveLoop{world_, services_, std::make_shared<const config::AppConfig>(), none};
    }
    return std::make_shared<ChatHeartbeatDispatcher>(std::move(in));
  }
  // Returns a copy, so a list taken earlier does not change when further events arrive.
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
  // The text before the bar gives the kind of beat and the text after it the standing brief, as
  // the checks on the recorded beat show.
  hb.condition = "beat:reminder:daily-pulse | Blockers first.";
  put(hb);
  // Placed ahead of the active director of the same group, so taking the first group member
  // without looking at its state would choose the wrong one.
  Director inactive = director("d-old", "operations");
  inactive.is_active = false;
  HeartbeatTicker ticker(store_, dispatcher({inactive, director("d-ops", "operations")}), 30, clock_);
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));

  auto recorded = results_of("e1");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].summary, "Ship the invoice today.");
  EXPECT_EQ(recorded[0].heartbeat_id, "hb-pulse");
  // The result keeps the key written on the beat, here the group, although the runner was given
  // the director "d-ops" it resolved to.
  EXPECT_EQ(recorded[0].director_id, "operations");
  EXPECT_EQ(recorded[0].workspace_id, "default");
  EXPECT_EQ(recorded[0].fired_at, "2026-02-01T12:00:00+00:00");
  // The firing time and the record time both come from the test's clock, which does not move
  // during the tick.
  EXPECT_EQ(recorded[0].fired_at, recorded[0].created_at);
  // rfind with start 0 can only match at the very beginning, so this is a prefix test; the rest of
  // the id is not pinned.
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
  // Title and detail are made for a reader: the names of the director and the entity rather than
  // their ids, and the same text as the recorded summary.
  EXPECT_EQ(events[0].title, "Director d-ops \u00b7 Bakery");
  EXPECT_EQ(events[0].detail, "Ship the invoice today.");
  EXPECT_EQ(events[0].entityId, "e1");

  // The next beat of that entity is briefed with this one.
  clock_->set(at("2026-02-01T13:00:00Z"));
  // An hour later the same beat is due again. Its brief is filled from the stored results, so this
  // covers the path from one beat's record to the next beat's prompt.
  ASSERT_TRUE(run_coro(ticker.run_one_tick()));
  ASSERT_EQ(runner_->beats.size(), 2u);
  const auto& next_brief = runner_->beats[1].brief;
  ASSERT_TRUE(next_brief);
  EXPECT_EQ(next_brief->recent_beats, (std::vector<std::string>{"Ship the invoice today."}));
}

TEST_F(BeatsDispatchTest, FallbacksAndRefusals) {
  // The workspace defaults to the one the other tests use, so only the last case has to state it.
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
  // Only text that a model wrote is announced; a canned summary is recorded but adds no feed
  // event. In the local case the first run fails and the retry answers, so the result counts as
  // written and is announced. The third case names the director by slug. The foreign entity is
  // refused when the beat names a workspace that does not own it, yet allowed when the beat names
  // none. An unknown entity does not stop the run.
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
    // The feed is shared by all cases, so it is emptied first to make the event count belong to
    // this case alone.
    world_->operator_feed.unlocked().clear();
    Heartbeat hb = beat("hb-" + c.target + c.director_key, std::nullopt, c.target);
    hb.director_id = c.director_key;
    hb.workspace_id = c.workspace;
    // Dispatched directly, without the ticker, so whether the beat is due or stored plays no part.
    run_void(dispatcher({director("d-ops", "operations")})->dispatch(hb));
    auto recorded = results_of(c.target);
    // Asserted because the summary check below reads the first entry.
    ASSERT_EQ(recorded.size(), c.results);
    EXPECT_EQ(feed().size(), c.feed_events);
    // A skipped beat records nothing, so there is no summary to look at.
    if (c.results) {
      EXPECT_EQ(recorded[0].summary.rfind(c.summary_start, 0), 0u) << recorded[0].summary;
    }
    // Several cases share a target, and without this the next one would count the results of the
    // last.
    run_coro(results_->delete_for_entity(c.target));
  }
  // The feed is emptied at the start of a case, not at its end, so what is left here is the event
  // of the last case. Its title shows that the beat without a workspace used the real entity, not
  // a placeholder.
  EXPECT_EQ(feed().size(), 1u);
  EXPECT_EQ(feed()[0].title, "Director d-ops \u00b7 Acme secret");
}

TEST_F(BeatsDispatchTest, DriveBeatAdvancesTheMissionLoop) {
  Mission m;
  m.id = "m1";
  m.entity_id = "e1";
  // The spaces around the title are there to be trimmed: the expected summaries quote it without
  // them.
  m.title = "  Launch the shop ";
  m.status = MissionStatus::Active;
  m.loop_config = MissionLoopConfig{};
  m.loop_config->definitionOfDone = "the shop is online";
  m.created_at = m.updated_at = "2026-01-01T00:00:00+00:00";
  // The mission goes into both the store and the world's list, so the two agree before the first
  // drive beat.
  ASSERT_TRUE(run_coro(missions_->upsert(m)));
  world_->missions.write([&](std::vector<Mission>& v) { v = {m}; });
  Heartbeat drive = beat("hb_e1_mission-drive", std::nullopt);
  drive.condition =
      "beat:drive:mission-drive | Push the active mission one iteration toward its definition of done.";

  struct Case {
    const char* name;
    // Without a value the entity has no runtime settings at all, which by the second case does not
    // hold the mission back.
    std::optional<AutomationMode> automation;  // none: no runtime settings
    std::vector<TaskStatus> tasks;
    std::string summary;
  };
  // The cases follow the loop's decisions in turn. A manual entity is held before any planning.
  // With no tasks a step has to be planned, which fails for want of a model. With a task still
  // queued there is nothing to plan, so the beat falls through to the director and its scripted
  // answer is recorded. With every task completed the mission is closed.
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
      // Clears what the case before left behind; otherwise the manual setting of the first case
      // would hold all the others.
      v[0].entity_runtime.reset();
      if (c.automation) {
        v[0].entity_runtime = EntityRuntimeConfig{};
        v[0].entity_runtime->automation_mode = *c.automation;
        // Set to execute on purpose, so that the manual automation mode is the only thing holding
        // the mission back.
        v[0].entity_runtime->heartbeat_mode = EntityHeartbeatMode::Execute;
      }
    });
    world_->tasks.write([&](std::vector<Task>& v) {
      v.clear();
      for (size_t i = 0; i < c.tasks.size(); ++i) {
        Task t;
        t.id = "t" + std::to_string(i);
        t.title = "step";
        // The link to the mission is what makes the task count as one of its steps.
        t.mission_id = "m1";
        t.entity_id = "e1";
        t.status = c.tasks[i];
        v.push_back(t);
      }
    });
    // The second argument attaches the drive loop, which the dispatchers in the other tests go
    // without.
    run_void(dispatcher({director("d-ops", "operations")}, true)->dispatch(drive));
    auto recorded = results_of("e1");
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded[0].summary, c.summary);
    // Leaves the store empty, so the first entry read in the next case is that case's own.
    run_coro(results_->delete_for_entity("e1"));
  }
  // The mission is not reset between cases, so the one that completes it has to stay last in the
  // table. The status is read from the world's list, which shows that the change reached it and
  // not just the summary text.
  EXPECT_EQ(world_->missions.read([](const auto& v) { return v[0].status; }), MissionStatus::Completed);
}

}  // namespace
}  // namespace qv::gateway
