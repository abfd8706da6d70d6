#pragma once
// A small world for the knowledge tools' tests: entities of two workspaces, real SQLite stores in a
// temporary folder, the mirror pointed into that folder, and a way to call a tool and read its answer.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/blocking_pools.hpp"
#include "gateway/src/chat/knowledge_tools.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/director_lessons_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::chat::test_support {

inline Entity entity(std::string id, std::optional<std::string> workspace, std::string status = "active") {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = std::move(status);
  e.owner = std::move(workspace);  // the workspace the entity belongs to
  return e;
}

// The answer of one tool call: the parsed output and the error flag.
struct Answer {
  Json json;
  bool is_error = false;
  std::string text;
};

inline Answer call(const std::shared_ptr<const tools::Tool>& tool, Json args) {
  auto result = qv::test::run_coro(tool->execute(std::move(args)));
  if (!result) {
    ADD_FAILURE() << "tool failed: " << result.error().joined();
    return {};
  }
  return {Json::parse(result->output), result->is_error, result->output};
}

struct KnowledgeWorld : ::testing::Test {
  void SetUp() override {
    db = *memory::open_database("file://" + (tmp.path() / "db").string(), pools.io());
    heartbeats = std::make_shared<DbHeartbeatStore>(db);
    ASSERT_TRUE(qv::test::run_coro(heartbeats->init_schema()));
    lessons = std::make_shared<DirectorLessonsStore>(db);
    ASSERT_TRUE(qv::test::run_coro(lessons->init_schema()));
    auto services = std::make_shared<WorldServices>();
    services->heartbeats = heartbeats;
    world = std::make_shared<ControlState>();
    // e1, e2 in "ws1"; e3 in "ws2"; d1 in "default"; a deleted one and another user's personal
    // space in "ws1".
    world->entities.write([](std::vector<Entity>& list) {
      list.push_back(entity("e1", "ws1"));
      list.push_back(entity("e2", "ws1"));
      list.push_back(entity("e3", "ws2"));
      list.push_back(entity("d1", std::nullopt));
      list.push_back(entity("gone", "ws1", "Deleted"));
      Entity mine = entity("personal", "ws1");
      mine.is_personal = true;
      mine.personal_user_id = "someone-else";
      list.push_back(mine);
    });
    state = ServerState::create("test", std::nullopt, nullptr, "sqlite")
                .with_control_state(world)
                .with_world_services(services)
                .with_director_lessons_store(lessons);
  }

  // The world's services with a heartbeat store of its own over the same table, which keeps nothing
  // read before: what the table holds now (or its failure) is what it answers.
  void reopen_heartbeats() {
    auto services = std::make_shared<WorldServices>(*state.world_services);
    services->heartbeats = std::make_shared<DbHeartbeatStore>(db);
    state = state.with_world_services(services);
  }

  ChatToolScope scope(std::string workspace = "ws1", std::optional<std::string> entity = std::nullopt) const {
    ChatToolScope s;
    s.state = state;
    s.workspace_id = std::move(workspace);
    s.actor = "user-1";
    s.entity_id = std::move(entity);
    return s;
  }

  void add_task(Task t) {
    world->tasks.write([&](std::vector<Task>& list) { list.push_back(std::move(t)); });
  }

  qv::test::TempDir tmp;
  qv::test::ScopedEnv vault{"QUORVESSAN_WORLD_VAULT_ROOT", (tmp.path() / "vault").string()};
  BlockingPools pools;
  std::shared_ptr<Database> db;
  std::shared_ptr<DbHeartbeatStore> heartbeats;
  std::shared_ptr<DirectorLessonsStore> lessons;
  std::shared_ptr<ControlState> world;
  ServerState state;
};

inline Task task(std::string id, std::optional<std::string> entity, TaskStatus status = TaskStatus::Queued) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.entity_id = std::move(entity);
  t.status = status;
  t.created_at = "2025-01-01T00:00:00+00:00";
  return t;
}

}  // namespace qv::gateway::chat::test_support
