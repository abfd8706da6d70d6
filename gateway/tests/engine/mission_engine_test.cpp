// The mission engine's beats: which engine tasks are due, what one beat books on the task, the
// mission, the run record and the feed, and the guards that keep a beat from starting.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "gateway/src/engine/mission_engine.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "gateway/tests/world/state_feed_support.hpp"
#include "testing/fake_cli.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

TEST(MissionEngineDue, ByKindStatusBudgetsAndNextBeat) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  const Timestamp now = *parse_rfc3339("2026-03-01T12:00:00Z");
  struct Case {
    const char* name;
    std::string kind;
    TaskStatus status;
    Json metadata;
    bool due;
  };
  // Metadata values are text. Limits are inclusive: cost 2 of budget 2 and beat 3 of 3 are both
  // spent, while beat 2 of 3 is still due. A budget of zero or one that does not parse means no
  // budget. A next beat time equal to now is due, one second later is not, and an unreadable time
  // does not hold the task back. Only the exact text "true" pauses.
  const std::vector<Case> cases = {
      {"plain", "agent-session-beat", TaskStatus::Queued, Json::object(), true},
      {"no_metadata", "agent-session-beat", TaskStatus::InProgress, nullptr, true},
      {"other_kind", "mission-plan", TaskStatus::Queued, Json::object(), false},
      {"finished", "agent-session-beat", TaskStatus::Completed, Json::object(), false},
      {"paused", "agent-session-beat", TaskStatus::Queued, {{"paused", "true"}}, false},
      {"paused_caps_is_not", "agent-session-beat", TaskStatus::Queued, {{"paused", "TRUE"}}, true},
      {"budget_spent",
       "agent-session-beat",
       TaskStatus::Queued,
       {{"budgetUsd", "2"}, {"costUsd", "2"}},
       false},
      {"budget_zero_is_none",
       "agent-session-beat",
       TaskStatus::Queued,
       {{"budgetUsd", "0"}, {"costUsd", "9"}},
       true},
      {"budget_text_is_none",
       "agent-session-beat",
       TaskStatus::Queued,
       {{"budgetUsd", "abc"}, {"costUsd", "9"}},
       true},
      {"beats_spent",
       "agent-session-beat",
       TaskStatus::Queued,
       {{"maxBeats", "3"}, {"beatCount", "3"}},
       false},
      {"beats_left", "agent-session-beat", TaskStatus::Queued, {{"maxBeats", "3"}, {"beatCount", "2"}}, true},
      {"next_garbage", "agent-session-beat", TaskStatus::Queued, {{"nextBeatAt", "garbage"}}, true},
      {"next_future",
       "agent-session-beat",
       TaskStatus::Queued,
       {{"nextBeatAt", "2026-03-01T12:00:01Z"}},
       false},
      {"next_now", "agent-session-beat", TaskStatus::Queued, {{"nextBeatAt", "2026-03-01T12:00:00Z"}}, true},
  };
  for (const auto& c : cases) {
    Task t;
    t.task_kind = c.kind;
    t.status = c.status;
    // A null in the table leaves the metadata unset, which is a different state from an empty
    // object; both must count as due.
    if (!c.metadata.is_null()) t.metadata = c.metadata;
    EXPECT_EQ(engine_task_due(t, now), c.due) << c.name;
  }
}

TEST(MissionEngineCost, ShortestFixedText) {
  // The text must read back as the same double, because the running cost is kept as text in the
  // task's metadata and the next beat adds to it. That is why 0.1 + 0.2 keeps all its digits
  // instead of being rounded to 0.3. Small values are written out without an exponent, as 1e-7
  // shows.
  EXPECT_EQ(cost_text(0.75), "0.75");
  EXPECT_EQ(cost_text(2.0), "2");
  EXPECT_EQ(cost_text(0.5 + 0.25), "0.75");
  EXPECT_EQ(cost_text(1e-7), "0.0000001");
  EXPECT_EQ(cost_text(0.1 + 0.2), "0.30000000000000004");
}

class MissionEngineTest : public feed_test::FeedWorldTest {
 protected:
  void SetUp() override {
    FeedWorldTest::SetUp();
    // As configured for a gateway that runs as root, where claude will not skip its permission checks.
    world_.claude_root_permissions = {"acceptEdits", {"Read", "Edit", "Bash"}};
    attach_all();
    project_ = home_ / "project";
    // The folder has to exist on disk: a beat whose working folder is missing pauses the engine
    // instead of running.
    fs::create_directories(project_);
    seed();
  }
  // One entity with its project folder, one active mission and its engine task; nothing else.
  void seed() {
    // Tests call seed() again in mid-test to start over, so the recorded requests are dropped
    // along with the world's lists. The scripted outcomes and the clock are left as they are.
    requests_.clear();
    world_.entities.write([](auto& l) { l.clear(); });
    world_.missions.write([](auto& l) { l.clear(); });
    world_.tasks.write([](auto& l) { l.clear(); });
    world_.external_agent_runs.rewrite_all([](auto& l) { l.clear(); });
    Entity e;
    e.id = "e1";
    e.name = "Acme";
    // The entity's workspace root and the task's cwd below are the same folder. The guard cases
    // move the cwd out of this root to see the beat refused.
    e.default_workspace_root = project_.string();
    world_.entities.write([&](auto& list) { list.push_back(e); });
    Mission m;
    m.id = "m1";
    m.entity_id = "e1";
    m.title = "Ship v2";
    m.status = MissionStatus::Active;
    world_.missions.write([&](auto& list) { list.push_back(m); });
    Task t;
    t.id = "beat-task";
    t.title = "Engine";
    t.task_kind = "agent-session-beat";
    t.status = TaskStatus::Queued;
    // The interval is text like the other metadata values. There is no nextBeatAt yet, so the task
    // is due on the first tick.
    t.metadata = Json{{"missionId", "m1"}, {"cwd", project_.string()}, {"beatIntervalMinutes", "240"}};
    world_.tasks.write([&](auto& list) { list.push_back(t); });
  }

  // Beats answer the queued outcomes in order and record what they were asked.
  MissionEngineTicker::SessionRunner scripted() {
    return [this](ControlState&, SessionRequest r) -> boost::asio::awaitable<SessionOutcome> {
      requests_.push_back(r);
      // Each beat takes one outcome off the front, so a test must queue at least as many outcomes
      // as the beats it expects to start; the queue must not be empty here.
      SessionOutcome o = outcomes_.front();
      outcomes_.pop_front();
      co_return o;
    };
  }
  // Runs one tick to its end at the test clock's present time and returns how many beats it
  // started. Time moves only when a test advances the clock.
  size_t tick(std::shared_ptr<MissionEngineTicker> engine) {
    return qv::test::run_coro(engine->run_one_tick(clock_->now()));
  }
  Task task() {
    // Returns a copy of the first task, the engine task in the seeded world. Take a new copy after
    // each tick, since an old one does not follow later changes.
    return world_.tasks.read([](const auto& l) { return l.front(); });
  }
  Mission mission() {
    return world_.missions.read([](const auto& l) { return l.front(); });
  }
  void meta(std::string_view key, std::string value) {
    world_.tasks.write([&](auto& l) { task_meta_set_str(l.front(), key, value); });
  }
  std::shared_ptr<MissionEngineTicker> engine(MissionEngineTicker::SessionRunner runner = {}) {
    // The fixture owns the world, so the shared pointer gets a deleter that does nothing;
    // otherwise dropping the ticker would delete a member of the fixture. The ticker must
    // therefore not outlive the test.
    return MissionEngineTicker::create(std::shared_ptr<ControlState>(&world_, [](ControlState*) {}),
                                       std::make_shared<WorldServices>(services_), 60, clock_,
                                       runner ? runner : scripted());
  }

  fs::path project_;
  std::deque<SessionOutcome> outcomes_;
  std::vector<SessionRequest> requests_;
};

SessionOutcome outcome(std::string status, std::string output, std::optional<double> cost = std::nullopt) {
  SessionOutcome o;
  o.status = std::move(status);
  o.output = std::move(output);
  o.cost_usd = cost;
  return o;
}

TEST_F(MissionEngineTest, ACompleteBeatFromTheRealSessionRunnerSettlesTaskMissionAndFeed) {
  qv::test::FakeCliOnPath fake({"claude"});
  fake.set_scenario(
      "claude",
      {{"record", fake.record_path("claude")},
       {"steps",
        {{{"out",
           R"({"type":"result","result":"Shipped.\nMISSION_STATUS: complete \u2014 all done","session_id":"s-1","total_cost_usd":0.5})"
           "\n"}}}}});
  // Replaces the scripted runner with the real one, so this test also covers starting the program
  // and parsing its output.
  auto ticker = engine([](ControlState& w, SessionRequest r) -> boost::asio::awaitable<SessionOutcome> {
    co_return co_await run_claude_session(w, std::move(r));
  });
  EXPECT_EQ(tick(ticker), 1u);

  const Task t = task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Completed);
  EXPECT_EQ(t.progress, 100);
  // A finished engine is paused as well as completed. The activeRunId key stays in the metadata
  // with an empty value, which means that no run is live.
  EXPECT_EQ((*t.metadata)["paused"], "true");
  EXPECT_EQ((*t.metadata)["activeRunId"], "");
  EXPECT_EQ((*t.metadata)["costUsd"], "0.5");
  EXPECT_EQ((*t.metadata)["claudeSessionId"], "s-1");
  EXPECT_EQ((*t.metadata)["beatCount"], "1");
  // The result is just the note after the dash in the trailer, not the whole output with
  // "Shipped." in it.
  EXPECT_EQ(t.result, "all done");
  // A beat that reports completion does not complete the mission: it is handed to the operator, as
  // the feed title below says.
  EXPECT_EQ(mission().status, MissionStatus::UserInputNeeded);
  const auto runs = world_.external_agent_runs.read([](const auto& l) { return l; });
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "completed");
  EXPECT_EQ(runs[0].metadata["beat"], 1);
  const auto feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].title, "Ready for your review: Ship v2");
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::MissionUserInputNeeded);
  EXPECT_EQ(fake.record("claude")["cwd"], project_.string());
}

TEST_F(MissionEngineTest, BeatsResumeTheirSessionAndAddUpCosts) {
  auto first = outcome("completed", "MISSION_STATUS: continuing \u2014 halfway", 0.5);
  first.session_id = "s-1";
  // The second output has no trailer. It counts as an ordinary beat: the result becomes a fixed
  // text, the engine is not paused and the mission stays active.
  outcomes_ = {first, outcome("completed", "no trailer at all", 0.25)};
  auto ticker = engine();
  EXPECT_EQ(tick(ticker), 1u);
  EXPECT_EQ(tick(ticker), 0u) << "the next beat waits for its interval";
  // Advances by exactly the seeded interval of 240 minutes, which is enough because a beat is due
  // at its time and not just after it.
  clock_->advance(std::chrono::minutes(240));
  EXPECT_EQ(tick(ticker), 1u);

  ASSERT_EQ(requests_.size(), 2u);
  // The session id reported by the first beat is stored on the task and handed back with the
  // second request. The note "halfway" travels the same way into the next prompt.
  EXPECT_EQ(requests_[1].resume_session_id, "s-1");
  EXPECT_NE(requests_[1].prompt.find("This is beat #2."), std::string::npos);
  EXPECT_NE(requests_[1].prompt.find("WHERE YOU LEFT OFF: halfway"), std::string::npos);
  const Task t = task();
  ASSERT_TRUE(t.metadata);
  // The total over both beats, 0.5 + 0.25, and not the cost of the last one.
  EXPECT_EQ((*t.metadata)["costUsd"], "0.75");
  EXPECT_EQ(t.result, "Beat finished.");
  EXPECT_FALSE(t.metadata->contains("paused"));
  EXPECT_EQ(mission().status, MissionStatus::Active);
  EXPECT_EQ(world_.operator_feed.unlocked().back().title, "Progress: Ship v2");
}

TEST_F(MissionEngineTest, AUsageLimitWaitsWhateverTheTrailerSays) {
  // The output claims completion, yet the usage limit must win: the task stays queued and the
  // mission active.
  auto limited = outcome("rate_limited", "MISSION_STATUS: complete");
  limited.rate_limited = true;
  // The reset time is in seconds since the epoch, here ten minutes from now, at 12:10. The next
  // beat is booked one minute after it, at 12:11.
  limited.rate_limit_resets_at =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count() + 600;
  outcomes_ = {limited};
  tick(engine());
  const Task t = task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.status, TaskStatus::Queued);
  EXPECT_FALSE(t.metadata->contains("paused"));
  EXPECT_EQ((*t.metadata)["nextBeatAt"], "2026-03-01T12:11:00+00:00");
  EXPECT_EQ((*t.metadata)["waitingOnUsageUntil"], "2026-03-01T12:11:00+00:00");
  EXPECT_EQ(mission().status, MissionStatus::Active);
  const auto feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].title, "Waiting on your Claude window: Ship v2");
  EXPECT_EQ(feed[0].detail, "Usage window spent. Resuming automatically at 12:11 on 01 Mar.");
}

TEST_F(MissionEngineTest, AFailedBeatIsReportedAndComesBackAfterAtLeastAMinute) {
  auto failed = outcome("failed", "");
  failed.error = "`claude` exited with exit status: 1.";
  outcomes_ = {failed};
  // A negative interval would put the next beat in the past and make the task due on every tick.
  // The wait is raised to one minute, so 12:00 gives 12:01.
  meta("beatIntervalMinutes", "-5");
  tick(engine());
  const Task t = task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ((*t.metadata)["nextBeatAt"], "2026-03-01T12:01:00+00:00");
  // The session left no output, so its error text becomes the task's result.
  EXPECT_EQ(t.result, "`claude` exited with exit status: 1.");
  EXPECT_EQ(world_.operator_feed.unlocked().back().title, "Beat failed: Ship v2");
  EXPECT_EQ(world_.operator_feed.unlocked().back().kind, OperatorFeedKind::AgentRunFailed);
}

// A beat that could not start as set up (a root gateway without a permission mode for root) would
// fail the same way every next beat: the engine pauses and the mission waits for the operator.
TEST_F(MissionEngineTest, ABeatThatCannotRunPausesTheEngineInsteadOfRetrying) {
  auto unrunnable = outcome("failed", "");
  unrunnable.error = "no permission mode for root is configured";
  // This flag is what separates the case from the plain failure above, which is retried. The feed
  // title is the same for both.
  unrunnable.not_retryable = true;
  outcomes_ = {unrunnable};
  tick(engine());
  const Task t = task();
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ((*t.metadata)["paused"], "true");
  EXPECT_EQ(t.result, "no permission mode for root is configured");
  EXPECT_EQ(mission().status, MissionStatus::UserInputNeeded);
  EXPECT_EQ(world_.operator_feed.unlocked().back().title, "Beat failed: Ship v2");
}

TEST_F(MissionEngineTest, GuardsThatStartNoBeat) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool paused;
  };
  // A task without a cwd is passed over and left unpaused. The other cases pause the engine, so
  // that the same obstacle is not met again on each tick. The home folder does exist, but it is
  // the parent of the project folder and so lies outside the entity's root.
  const std::vector<Case> cases = {
      {"no_cwd",
       [&] { world_.tasks.write([](auto& l) { json::erase_swap_last(*l.front().metadata, "cwd"); }); },
       false},
      {"mission_gone", [&] { world_.missions.write([](auto& l) { l.clear(); }); }, true},
      {"mission_cancelled",
       [&] { world_.missions.write([](auto& l) { l.front().status = MissionStatus::Cancelled; }); }, true},
      {"mission_completed",
       [&] { world_.missions.write([](auto& l) { l.front().status = MissionStatus::Completed; }); }, true},
      {"folder_outside_the_entity", [&] { meta("cwd", home_.string()); }, true},
      {"folder_missing", [&] { meta("cwd", (project_ / "nope").string()); }, true},
      {"entity_gone", [&] { world_.entities.write([](auto& l) { l.clear(); }); }, true},
      {"workspace_the_host_rule_refuses",
       [&] { world_.entities.write([](auto& l) { l.front().owner = "acme"; }); }, true},
  };
  for (const auto& c : cases) {
    // Each case changes or removes seeded records, and most leave the task paused, so the world is
    // rebuilt before the next one.
    seed();
    c.arrange();
    EXPECT_EQ(tick(engine()), 0u) << c.name;
    EXPECT_TRUE(requests_.empty()) << c.name;
    const Task t = task();
    ASSERT_TRUE(t.metadata) << c.name;
    EXPECT_EQ(t.metadata->contains("paused"), c.paused) << c.name;
    // The guards act before anything is booked: a refused beat leaves no run record behind.
    EXPECT_TRUE(world_.external_agent_runs.read([](const auto& l) { return l.empty(); })) << c.name;
  }
}

TEST_F(MissionEngineTest, AWorkspaceNamedInTheHostSettingsBeatsLikeTheOperators) {
  world_.entities.write([](auto& l) { l.front().owner = "partner"; });
  // Queued before the refused tick and not used up by it, so it is still there for the beat that
  // starts later.
  outcomes_ = {outcome("completed", "MISSION_STATUS: continuing \u2014 halfway", 0.5)};
  auto ticker = engine();
  // Named, but in a folder the operator did not approve for it: paused, nothing run.
  ticker->set_host_settings(config::HostSettings{{"partner"}, {}});
  EXPECT_EQ(tick(ticker), 0u);
  EXPECT_TRUE(requests_.empty());
  const Task paused = task();
  ASSERT_TRUE(paused.metadata);
  EXPECT_TRUE(paused.metadata->contains("paused"));
  // Lifts the pause left by the refused tick. It also resets the entity, so the owner has to be
  // set again.
  seed();
  world_.entities.write([](auto& l) { l.front().owner = "partner"; });
  // The same ticker takes the new settings. Both parts are needed: the workspace's name in the
  // first list and its folder in the second.
  ticker->set_host_settings(config::HostSettings{{"partner"}, {project_.string()}});
  EXPECT_EQ(tick(ticker), 1u);
  EXPECT_EQ(requests_.size(), 1u);
  const Task running = task();
  ASSERT_TRUE(running.metadata);
  EXPECT_FALSE(running.metadata->contains("paused"));
}

TEST_F(MissionEngineTest, ABeatWhoseSessionIsStillLiveIsNotStartedAgain) {
  meta("activeRunId", "run-live");
  // The registration number returned here is needed together with the run id to remove the entry
  // again.
  const uint64_t registration = world_.agent_processes.add("run-live", [] { return true; });
  EXPECT_EQ(tick(engine()), 0u);
  // Only the registry entry goes; the task still holds "run-live" as its activeRunId. A leftover
  // id of this kind must not block the engine for good.
  world_.agent_processes.remove("run-live", registration);
  outcomes_ = {outcome("completed", "")};
  EXPECT_EQ(tick(engine()), 1u) << "a run id no longer registered gets a new beat";
}

}  // namespace
}  // namespace qv::gateway
