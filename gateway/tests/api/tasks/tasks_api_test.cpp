// The task routes in-process over a hand-built world, as the smallest example of a route family's
// test: each caller sees and changes only its workspace's tasks, a change answers the task as it now
// is, and bad input is refused with its reason while nothing changes.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/tasks/tasks_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/support/refusal.hpp"

namespace qv::gateway {
namespace tasks_api_test {

using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

// Builds a ControlState with one entity and one task for each of two workspaces, registers the
// task routes on a Router and calls them in-process, with no server or socket. The tasks name only
// an entity_id, and the workspace follows from that entity's owner, so both lists have to be
// seeded together. The routes and the fixture work on the same world_, which lets a test compare
// an answer with what is stored afterwards. gtest constructs a new fixture per test, so changes do
// not carry over.
Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  // Reads e.id rather than id, which has already been moved from.
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

Task task(std::string id, std::string entity_id) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.entity_id = std::move(entity_id);
  t.created_at = "2026-01-01T00:00:00+00:00";
  return t;
}

class TasksApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_->entities.write([](std::vector<Entity>& v) {
      v = {entity("e-def", "default"), entity("e-acme", "acme")};
    });
    world_->tasks.write([](std::vector<Task>& v) { v = {task("t-def", "e-def"), task("t-acme", "e-acme")}; });
    const ServerState state = ServerState::initial("sqlite").with_control_state(world_);
    api::ApiRouter api(router_);
    api::register_tasks_routes(api, state);
  }
  // Looks past the routes into the world itself. An unknown id marks the test as failed but does
  // not stop it: the caller gets an empty Task.
  Task stored(const std::string& id) {
    for (const Task& t : world_->tasks.copy()) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  std::shared_ptr<ControlState> world_ = std::make_shared<ControlState>();
  Router router_;
};

TEST_F(TasksApiTest, EachWorkspaceSeesAndChangesItsOwnTasksOnly) {
  const auto acme = account_in("acme");
  const Json listed = body_json(call(router_, acme, "GET", "/api/tasks"));
  ASSERT_TRUE(listed.contains("items")) << listed.dump();
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0]["id"], "t-acme");

  // A foreign task answers 404 as an unknown id would, not 403, so the answer does not give away
  // that it exists.
  EXPECT_EQ(call(router_, acme, "GET", "/api/tasks/t-def").status, 404);
  EXPECT_EQ(call(router_, acme, "PATCH", "/api/tasks/t-def", R"({"title":"Taken"})").status, 404);
  EXPECT_EQ(stored("t-def").title, "Task t-def");

  const Response changed =
      call(router_, acme, "PATCH", "/api/tasks/t-acme", R"({"title":"Sharpen the anvils"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(body_json(changed)["title"], "Sharpen the anvils");
  EXPECT_EQ(stored("t-acme").title, "Sharpen the anvils");

  // The operator's workspace is "default": it is not everyone's.
  EXPECT_EQ(call(router_, operator_caller(), "GET", "/api/tasks/t-acme").status, 404);
  EXPECT_EQ(call(router_, operator_caller(), "GET", "/api/tasks/t-def").status, 200);
}

TEST_F(TasksApiTest, BadInputIsRefusedWithItsReasonAndChangesNothing) {
  const auto acme = account_in("acme");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // Text that is not JSON answers 400. JSON that parses but has a wrong or missing field answers
  // 422: an unknown status word, a number as title, a create without title.
  const Case cases[] = {
      {"PATCH", "/api/tasks/t-acme", R"({"status":"sideways"})", 422},
      {"PATCH", "/api/tasks/t-acme", R"({"title":5})", 422},
      {"PATCH", "/api/tasks/t-acme", "not json", 400},
      {"POST", "/api/tasks", R"({"entity_id":"e-acme"})", 422},
  };
  for (const Case& c : cases) {
    const Response r = call(router_, acme, c.method, c.target, std::string(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    EXPECT_FALSE(test::refusal_reason(r.body).empty()) << "no reason: " << r.body;
  }
  EXPECT_EQ(stored("t-acme").title, "Task t-acme");
  // Still the two seeded tasks, so the refused POST added none.
  EXPECT_EQ(world_->tasks.copy().size(), 2u);
}

}  // namespace tasks_api_test
}  // namespace qv::gateway
