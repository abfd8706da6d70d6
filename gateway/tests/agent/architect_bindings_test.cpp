// The architect as start-up builds it, over a real world and a real SQLite file: what a pass reads
// of the world, what it may not see, and the rows it leaves in the audit trail.

#include "gateway/src/agent/architect_bindings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;

Entity entity(std::string id, std::string owner, std::string status = "active") {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = std::move(status);
  e.owner = std::move(owner);
  return e;
}

Entity personal(std::string id, std::string user) {
  Entity e = entity(std::move(id), "acme");
  e.is_personal = true;
  e.personal_user_id = std::move(user);
  return e;
}

Task task(std::string id, std::optional<std::string> entity_id, TaskStatus status = TaskStatus::Queued) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.dept = "ops";
  t.entity_id = std::move(entity_id);
  t.status = status;
  t.created_at = "2026-03-01T12:00:00+00:00";
  return t;
}

Mission mission(std::string id, std::string entity_id, MissionStatus status) {
  Mission m;
  m.id = std::move(id);
  m.entity_id = std::move(entity_id);
  m.title = "Mission " + m.id;
  m.status = status;
  m.created_at = m.updated_at = "2026-03-01T12:00:00+00:00";
  return m;
}

std::vector<std::string> ids(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const auto& j : items) out.push_back(j.at("id").get<std::string>());
  return out;
}

class ArchitectBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *memory::open_database("file://" + dir_.path().string(), pools_.io());
    audit_ = std::make_shared<architect::AuditStore>(db_);
    ASSERT_TRUE(run_coro(audit_->init_schema()));
    missions_ = std::make_shared<MissionStore>(db_);
    ASSERT_TRUE(run_coro(missions_->init_schema()));

    world_->entities.write([](std::vector<Entity>& list) {
      list = {entity("e-acme", "acme"),     entity("e-beta", "beta"), entity("e-gone", "acme", "Deleted"),
              personal("e-alice", "alice"), personal("e-bob", "bob"), entity("e-default", " ")};
    });
    world_->tasks.write([](std::vector<Task>& list) {
      list.push_back(task("t-done", "e-acme", TaskStatus::Completed));
      for (int i = 0; i < 25; ++i) {
        const TaskStatus statuses[] = {TaskStatus::Backlog, TaskStatus::Queued, TaskStatus::InProgress,
                                       TaskStatus::Cancelled};
        list.push_back(task(fmt::format("t{}", i), "e-acme", statuses[i % 4]));
        if (i == 3) list.push_back(task("t-failed", "e-acme", TaskStatus::Failed));
        if (i == 5) list.push_back(task("t-beta", "e-beta"));
      }
      list.push_back(task("t-alice", "e-alice"));
      list.push_back(task("t-bob", "e-bob"));
      list.push_back(task("t-gone", "e-gone"));
      list.push_back(task("t-none", std::nullopt));
    });
    // The world holds every mission of e-acme; the store only knows two of them, one active.
    world_->missions.write([](std::vector<Mission>& list) {
      list = {mission("m-planned", "e-acme", MissionStatus::Planned),
              mission("m-active", "e-acme", MissionStatus::Active),
              mission("m-beta", "e-beta", MissionStatus::Active),
              mission("m-done", "e-acme", MissionStatus::Completed)};
    });
    ASSERT_TRUE(run_coro(missions_->upsert(mission("m-active", "e-acme", MissionStatus::Active))));
    ASSERT_TRUE(run_coro(missions_->upsert(mission("m-done", "e-acme", MissionStatus::Completed))));
  }

  architect::TurnInput turn(std::optional<std::string> workspace, std::optional<std::string> entity_id,
                            std::optional<std::string> actor = "alice") {
    architect::TurnInput t;
    t.turn_id = "session-7";
    t.trigger = "chat";
    t.workspace_id = std::move(workspace);
    t.entity_id = std::move(entity_id);
    t.message = "status?";
    t.actor = std::move(actor);
    return t;
  }

  BlockingPools pools_;
  test::TempDir dir_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<architect::AuditStore> audit_;
  std::shared_ptr<MissionStore> missions_;
  std::shared_ptr<ControlState> world_ = std::make_shared<ControlState>();
};

TEST_F(ArchitectBindingsTest, PassReadsTheEntityItsMissionsAndTwentyOpenTasks) {
  auto architect = build_architect(world_, missions_, audit_);
  architect::TurnTrace trace = run_coro(architect->run(turn("acme", "e-acme")));
  ASSERT_TRUE(trace.snapshot);
  const architect::Snapshot& snap = *trace.snapshot;
  ASSERT_TRUE(snap.entity);
  EXPECT_EQ(*snap.entity, json::to_json_value(world_->entities.read([](const auto& l) { return l[0]; })));
  // The store's active missions only; never the world's other ones.
  EXPECT_EQ(ids(snap.active_missions), (std::vector<std::string>{"m-active"}));
  // The first twenty of the entity's 25 open tasks in the world's order: cancelled ones count,
  // completed and failed ones and other entities' tasks do not.
  std::vector<std::string> first20;
  for (int i = 0; i < 20; ++i) first20.push_back(fmt::format("t{}", i));
  EXPECT_EQ(ids(snap.open_tasks), first20);
  EXPECT_EQ(snap.open_tasks[3].at("status"), "cancelled");
  EXPECT_EQ(trace.steps.at(0).note, "entity=yes mem=0 lessons=0 missions=1 tasks=20");

  auto rows = run_coro(audit_->recent(50));
  ASSERT_TRUE(rows) << rows.error().joined();
  ASSERT_EQ(rows->size(), 5u);
  size_t inspections = 0;
  for (const auto& e : *rows) {
    EXPECT_EQ(e.workspace_id, "acme");
    EXPECT_EQ(e.entity_id, "e-acme");
    if (e.step == "inspect") {
      ++inspections;
      EXPECT_EQ(e.payload, json::to_json_value(snap));
    }
  }
  EXPECT_EQ(inspections, 1u);
}

TEST_F(ArchitectBindingsTest, WithoutMissionStoreEveryWorldMissionOfTheEntityIsListed) {
  ControlStateMissionsReader reader(world_, nullptr);
  auto listed = run_coro(reader.active_for_entity("e-acme"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"m-planned", "m-active", "m-done"}));
  // With the store attached its failure is answered, not hidden as an empty list.
  ASSERT_TRUE(run_coro(db_->execute("DROP TABLE missions")));
  ControlStateMissionsReader stored(world_, missions_);
  auto failed = run_coro(stored.active_for_entity("e-acme"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().joined().starts_with("query active missions: ")) << failed.error().joined();
}

TEST_F(ArchitectBindingsTest, EntitiesFollowTheWorkspaceVisibilityRule) {
  struct Case {
    std::optional<std::string> workspace;
    std::string entity_id;
    std::optional<std::string> actor;
    bool seen;
  };
  const Case cases[] = {
      {"acme", "e-acme", "alice", true},
      {"beta", "e-acme", "alice", false},            // another workspace's entity
      {std::nullopt, "e-acme", "alice", false},      // no workspace means "default"
      {"ACME", "e-acme", "alice", false},            // workspaces compare byte for byte
      {"acme", "e-gone", "alice", false},            // deleted, in any letter case
      {"acme", "e-alice", "alice", true},            // one's own personal space
      {"acme", "e-bob", "alice", false},             // someone else's
      {"acme", "e-alice", std::nullopt, false},      // no principal sees no personal space
      {"default", "e-default", std::nullopt, true},  // a blank owner is "default"
      {std::nullopt, "e-default", std::nullopt, true},
      {"acme", "e-unknown", "alice", false},
  };
  auto architect = build_architect(world_, missions_, audit_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace.value_or("(none)") + " " + c.entity_id + " " + c.actor.value_or("(none)"));
    architect::Snapshot snap =
        run_coro(architect->run(turn(c.workspace, c.entity_id, c.actor))).snapshot.value();
    EXPECT_EQ(snap.entity.has_value(), c.seen);
    if (c.seen) {
      EXPECT_EQ(snap.entity->at("id"), c.entity_id);
      continue;
    }
    // Nothing of an entity the caller cannot see reaches the trail.
    EXPECT_TRUE(snap.open_tasks.empty());
    EXPECT_TRUE(snap.active_missions.empty());
  }
  // Its own tasks come with a visible personal space.
  auto own = run_coro(architect->run(turn("acme", "e-alice"))).snapshot.value();
  EXPECT_EQ(ids(own.open_tasks), (std::vector<std::string>{"t-alice"}));
}

TEST_F(ArchitectBindingsTest, ShadowPassStartsOnlyWhenEnabledAndPresent) {
  ServerState with =
      ServerState::initial("sqlite").with_architect(build_architect(world_, missions_, audit_));
  ServerState without = ServerState::initial("sqlite");
  struct Case {
    const char* value;  // null: unset
    bool with_architect;
    bool started;
  };
  const Case cases[] = {{"1", true, true},     {"1", false, false}, {nullptr, true, false},
                        {"true", true, false}, {" 1", true, false}, {"", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    test::ScopedEnv env("ARCHITECT_SHADOW", c.value);
    asio::io_context io;
    const bool started = start_architect_shadow_pass(c.with_architect ? with : without, io.get_executor(),
                                                     turn("acme", "e-acme"));
    EXPECT_EQ(started, c.started);
    // The detached pass runs to its end on the executor it was given.
    io.run();
  }
  auto rows = run_coro(audit_->recent(50));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 5u);
}

}  // namespace
}  // namespace qv::gateway
