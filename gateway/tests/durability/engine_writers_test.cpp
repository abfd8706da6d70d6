// The gateway's own writers (a reminder firing, the executor starting a task and settling a run, the
// watchdog failing a stuck task, the chat's task and entity tools) keep a change from other readers until its
// row commits, as a request's change is kept: a trigger of the test's own holds the row write inside
// PostgreSQL while the test reads the record as others are shown it, then refuses it or lets it through.
// Held, others see the version before the change; refused, the change is taken back (others and the list
// alike see the old version), except a run's ending, which stands and is written late; let through, all see
// the new one.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/time.hpp"
#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/engine/orchestrator.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/heartbeat/reminder_ticker.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/approval_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"
#include "gateway/tests/support/row_gate.hpp"
#include "memory/database.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::engine_writers {
namespace {

using qv::test::run_coro;

Timestamp at(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  return parse_rfc3339(text).value();
}

class EngineWriters : public mirror_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::string why;
    auto* server = qv::test::PostgresServer::shared(&why);
    if (!server) GTEST_SKIP() << why;
    const std::string url = server->fresh_schema_url();
    auto db = memory::open_database(url, pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    // The gate is opened from a pool of its own: the writer's connection waits inside the server.
    auto gate = memory::open_database(url, pools_.io());
    ASSERT_TRUE(gate) << gate.error().joined();
    gate_ = *gate;
    auto services = std::make_shared<WorldServices>();
    services->tasks = std::make_shared<TaskStore>(*db);
    services->entities = std::make_shared<EntityStore>(*db);
    services->missions = std::make_shared<MissionStore>(*db);
    services->approvals = std::make_shared<ApprovalStore>(*db);
    services->feed = std::make_shared<FeedStore>(*db);
    for (auto status :
         {run_coro(services->tasks->init_schema()), run_coro(services->entities->init_schema()),
          run_coro(services->missions->init_schema()), run_coro(services->approvals->init_schema()),
          run_coro(services->feed->init_schema())}) {
      ASSERT_TRUE(status) << status.error().joined();
    }
    services_ = services;
    world_ = std::make_shared<ControlState>();
    world_->file_pool = &pools_.io();
    state_ = ServerState::initial("postgresql")
                 .with_control_state(world_)
                 .with_world_services(services_)
                 .with_blocking_pools(pools_);
    Entity acme;
    acme.id = "acme";
    acme.name = "hold-keep-acme";  // every later write of its row waits at the gate for this word
    acme.status = "Active";
    acme.dept = "General";
    world_->entities.write([&](std::vector<Entity>& list) { list.push_back(acme); });
    ASSERT_TRUE(run_coro(persist_current_entity_row(*world_, *services_, acme)));
    for (const std::string& sql :
         {std::string(test::kRowGateTable), std::string(test::kRowGateFunction),
          test::row_gate_trigger("control_tasks"), test::row_gate_trigger("entities")}) {
      auto made = run_coro(gate_->execute(sql));
      ASSERT_TRUE(made) << sql << ": " << made.error().joined();
    }
  }

  // A task of "acme" whose rows wait at the gate for its title, put in the world and its table (the
  // gate lets the first row through: its word is there from the start).
  Task put_task(const std::string& id, const std::string& title, TaskStatus status, Json metadata,
                std::optional<std::string> kind = std::nullopt) {
    Task t;
    t.id = id;
    t.title = title;
    t.dept = "General";
    t.status = status;
    t.entity_id = "acme";
    t.task_kind = std::move(kind);
    t.metadata = std::move(metadata);
    t.created_at = "2026-01-01T00:00:00+00:00";
    world_->tasks.write([&](std::vector<Task>& list) { list.push_back(t); });
    open_gate(title);
    EXPECT_TRUE(run_coro(services_->tasks->upsert(t)));
    close_gate();
    return t;
  }

  void open_gate(const std::string& word, bool refuse = false) {
    auto opened =
        run_coro(gate_->execute(test::kRowGateOpen, {word, std::string(refuse ? "true" : "false")}));
    ASSERT_TRUE(opened) << opened.error().joined();
  }
  void close_gate() { ASSERT_TRUE(run_coro(gate_->execute("DELETE FROM test_gate"))); }

  Task live_task(const std::string& id) {
    return world_->tasks.read([&](const std::vector<Task>& tasks) {
      for (const Task& t : tasks)
        if (t.id == id) return t;
      ADD_FAILURE() << "no task " << id;
      return Task{};
    });
  }
  // The task as a reader other than its writer is shown it.
  std::optional<Task> shown_task(const std::string& id) {
    return world_->tasks.read([&](const std::vector<Task>& tasks) -> std::optional<Task> {
      for (const Task& t : tasks)
        if (t.id == id) return committed_task(*world_, t);
      return std::nullopt;
    });
  }
  std::optional<Entity> shown_entity(const std::string& id) {
    return world_->entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
      for (const Entity& e : entities)
        if (e.id == id) return committed_entity(*world_, e);
      return std::nullopt;
    });
  }

  // Runs `writer` on a thread of its own until its row write waits at the gate (`changed` holds of
  // the live record), checks what others are shown then (`held`), opens the gate for `word` (to
  // refuse the write or let it through) and waits for the writer to end.
  void while_held(const std::function<void()>& writer, const std::function<bool()>& changed,
                  const std::function<void()>& held, const std::string& word, bool refuse) {
    std::atomic<bool> done{false};
    std::thread running([&] {
      writer();
      done = true;
    });
    const bool made = qv::test::eventually([&] { return changed() || done.load(); });
    EXPECT_TRUE(made) << "the writer never made its change";
    EXPECT_FALSE(done.load()) << "the writer ended while its row was held";
    held();
    EXPECT_FALSE(done.load()) << "the writer ended while its row was held";
    open_gate(word, refuse);
    running.join();
  }

  BlockingPools pools_;
  std::shared_ptr<memory::Database> gate_;
  std::shared_ptr<const WorldServices> services_;
  std::shared_ptr<ControlState> world_;
  ServerState state_ = ServerState::initial("postgresql");
};

TEST_F(EngineWriters, AFiredReminderIsShownOnlyOnceItsRowCommits) {
  for (const bool refused : {true, false}) {
    const std::string word = refused ? "hold-refuse-reminder" : "hold-keep-reminder";
    const std::string id = refused ? "r-refused" : "r-kept";
    put_task(id, word, TaskStatus::Queued, Json{{"due_at", "2026-01-01T06:00:00Z"}}, "reminder");
    auto clock = std::make_shared<ManualClock>(at("2026-01-01T07:00:00Z"));
    ReminderTicker ticker(world_, services_, 20, clock);
    uint32_t fired = 99;
    while_held([&] { fired = run_coro(ticker.run_one_tick()); },
               [&] { return live_task(id).status == TaskStatus::Completed; },
               [&] {
                 auto shown = shown_task(id);
                 ASSERT_TRUE(shown);
                 EXPECT_EQ(shown->status, TaskStatus::Queued) << "a firing not yet committed was shown";
                 EXPECT_FALSE(shown->metadata->contains("reminder_fired"));
               },
               word, refused);
    const Task live = live_task(id);
    const std::optional<Task> shown = shown_task(id);
    ASSERT_TRUE(shown);
    if (refused) {
      EXPECT_EQ(fired, 0u);
      EXPECT_EQ(live.status, TaskStatus::Queued) << "a refused firing was kept";
      EXPECT_FALSE(live.metadata->contains("reminder_fired"));
      EXPECT_EQ(shown->status, TaskStatus::Queued);
      EXPECT_TRUE(world_->operator_feed.unlocked().empty()) << "a refused firing was announced";
    } else {
      EXPECT_EQ(fired, 1u);
      EXPECT_EQ(live.status, TaskStatus::Completed);
      EXPECT_EQ(shown->status, TaskStatus::Completed);
      EXPECT_EQ(world_->operator_feed.unlocked().size(), 1u);
    }
    close_gate();
  }
}

TEST_F(EngineWriters, ARefusedStartOfARunLeavesTheTaskQueuedAndStartsNothing) {
  const std::string word = "hold-refuse-start";
  Json meta{{"executable", true}};
  const Task queued = put_task("t-start", word, TaskStatus::Queued, meta);
  Entity acme = world_->entities.read([](const std::vector<Entity>& e) { return e.front(); });
  qv::test::TempDir folder;
  auto clock = std::make_shared<ManualClock>(at("2026-03-01T12:00:00Z"));
  auto ticker = TaskExecutorTicker::create(world_, services_, 60, clock);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  bool started = true;
  while_held(
      [&] {
        started = run_coro(ticker->start_run(queued, acme, folder.path(), BusyLease(flag), clock->now()));
      },
      [&] { return live_task("t-start").status == TaskStatus::InProgress; },
      [&] {
        auto shown = shown_task("t-start");
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status, TaskStatus::Queued) << "a start not yet committed was shown";
        EXPECT_EQ(shown->metadata, queued.metadata);
      },
      word, true);
  EXPECT_FALSE(started);
  EXPECT_FALSE(flag->load()) << "the busy flag was not given back";
  const Task live = live_task("t-start");
  EXPECT_EQ(live.status, TaskStatus::Queued) << "a refused start was kept";
  EXPECT_EQ(live.metadata, queued.metadata) << "the refused attempt was counted";
  EXPECT_TRUE(world_->external_agent_runs.read([](const auto& runs) { return runs.empty(); }))
      << "a run was made for a refused start";
}

TEST_F(EngineWriters, ARunsEndingIsHeldWhileWrittenAndStandsWhenRefused) {
  const std::string word = "hold-refuse-outcome";
  put_task("t-run", word, TaskStatus::InProgress, Json{{"executable", true}, {"activeRunId", "run-1"}});
  ManualClock clock(at("2026-03-01T12:00:00Z"));
  SessionOutcome outcome;
  outcome.status = "completed";
  outcome.output = "done";
  while_held(
      [&] {
        run_coro(apply_run_outcome_to_task(*world_, *services_, "t-run", outcome, std::nullopt, clock,
                                           std::nullopt));
      },
      [&] { return live_task("t-run").status != TaskStatus::InProgress; },
      [&] {
        auto shown = shown_task("t-run");
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status, TaskStatus::InProgress) << "an ending not yet committed was shown";
      },
      word, true);
  // The run has ended whatever its row answered: the ending stays, for the periodic sync to write.
  const Task live = live_task("t-run");
  EXPECT_NE(live.status, TaskStatus::InProgress);
  auto shown = shown_task("t-run");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, live.status);
}

TEST_F(EngineWriters, TheWatchdogsFailingOfAStuckTaskIsShownOnlyOnceCommitted) {
  for (const bool refused : {true, false}) {
    const std::string word = refused ? "hold-refuse-stuck" : "hold-keep-stuck";
    const std::string id = refused ? "t-stuck-refused" : "t-stuck-kept";
    put_task(id, word, TaskStatus::InProgress, Json{{"startedAt", "2026-03-01T00:00:00+00:00"}});
    ManualClock clock(at("2026-03-01T12:00:00Z"));
    std::vector<Task> failed;
    while_held(
        [&] { failed = run_coro(orchestrator::detect_stuck_tasks(*world_, *services_, clock.now(), clock)); },
        [&] { return live_task(id).status == TaskStatus::Failed; },
        [&] {
          auto shown = shown_task(id);
          ASSERT_TRUE(shown);
          EXPECT_EQ(shown->status, TaskStatus::InProgress) << "a failing not yet committed was shown";
        },
        word, refused);
    const TaskStatus expected = refused ? TaskStatus::InProgress : TaskStatus::Failed;
    EXPECT_EQ(live_task(id).status, expected) << (refused ? "a refused failing was kept" : "");
    auto shown = shown_task(id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, expected);
    EXPECT_EQ(failed.size(), refused ? 0u : 1u) << "a refused failing was announced";
    close_gate();
    // Out of the next round's way: still stuck, its row would wait at the closed gate.
    if (refused) {
      world_->tasks.write([&](std::vector<Task>& tasks) {
        for (Task& t : tasks)
          if (t.id == id) t.status = TaskStatus::Failed;
      });
    }
  }
}

TEST_F(EngineWriters, TheChatsTaskChangeIsShownOnlyOnceCommittedAndTakenBackWhenRefused) {
  const std::string word = "hold-refuse-chat";
  put_task("t-chat", word, TaskStatus::Queued, Json::object());
  chat::ChatToolScope scope;
  scope.state = state_;
  scope.workspace_id = "default";
  scope.actor = "alice";
  std::shared_ptr<const tools::Tool> update;
  for (auto& t : chat::build_workspace_tools(scope))
    if (t->name() == "update_task") update = t;
  ASSERT_TRUE(update);
  std::optional<tools::ToolResult> answer;
  while_held(
      [&] {
        auto r = run_coro(update->execute(Json{{"task_id", "t-chat"}, {"action", "complete"}}));
        if (r) answer = *r;
      },
      [&] { return live_task("t-chat").status == TaskStatus::Completed; },
      [&] {
        auto shown = shown_task("t-chat");
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status, TaskStatus::Queued) << "a chat's change not yet committed was shown";
      },
      word, true);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_error) << answer->output;
  EXPECT_EQ(live_task("t-chat").status, TaskStatus::Queued) << "a refused chat change was kept";
  auto shown = shown_task("t-chat");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, TaskStatus::Queued);
}

TEST_F(EngineWriters, TheChatsEntityChangeIsShownOnlyOnceCommitted) {
  chat::ChatToolScope scope;
  scope.state = state_;
  scope.workspace_id = "default";
  scope.actor = "alice";
  scope.entity_id = "acme";
  std::shared_ptr<const tools::Tool> update;
  for (auto& t : chat::build_workspace_tools(scope))
    if (t->name() == "update_entity") update = t;
  ASSERT_TRUE(update);
  std::optional<tools::ToolResult> answer;
  const auto live_goals = [&] {
    return world_->entities.read([](const std::vector<Entity>& e) { return e.front().goals; });
  };
  while_held(
      [&] {
        auto r = run_coro(update->execute(Json{{"goals", "ship it"}}));
        if (r) answer = *r;
      },
      [&] { return live_goals() == std::optional<std::string>("ship it"); },
      [&] {
        auto shown = shown_entity("acme");
        ASSERT_TRUE(shown);
        EXPECT_NE(shown->goals, std::optional<std::string>("ship it"))
            << "an entity change not yet committed was shown";
      },
      "hold-keep-acme", false);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->is_error) << answer->output;
  auto shown = shown_entity("acme");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->goals, std::optional<std::string>("ship it"));
}

}  // namespace
}  // namespace qv::gateway::engine_writers
