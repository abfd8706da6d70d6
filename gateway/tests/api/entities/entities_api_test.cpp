// The entity routes in-process over a hand-built world: each caller sees and changes only the
// entities of its workspace, a personal space keeps what makes it one, and bad input is refused with
// its reason while nothing changes.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/entities/entities_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/support/refusal.hpp"

namespace qv::gateway {
namespace entities_api_test {

using test::account_in;
using test::body_json;
using test::call;

// The name is built from the id, so "e-acme" is stored as "Entity e-acme". The tests compare
// against that spelling to prove that a refused call left the entity alone.
Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "Active";
  e.owner = std::move(owner);
  e.visibility = EntityVisibility::Workspace;
  return e;
}

// The routes and the checks work on one ControlState: SetUp hands world_ to the server state, and
// stored() reads the same object after a call. A test can therefore look behind the answer at what
// was really kept.
class EntitiesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This entity belongs to acme like e-acme does, but it is marked as the personal space of u1.
    // The caller can see it, and that is why renaming it ends in 403 and not in the 404 of a
    // foreign entity.
    Entity mine = entity("p-acme", "acme");
    mine.is_personal = true;
    mine.personal_user_id = "u1";
    mine.name = "Personal";
    world_->entities.write([&](std::vector<Entity>& v) {
      v = {entity("e-def", "default"), entity("e-acme", "acme"), mine};
    });
    const ServerState state = ServerState::initial("sqlite").with_control_state(world_);
    api::ApiRouter api(router_);
    api::register_entities_routes(api, state);
  }
  // Returns a copy taken at the time of the call, so call it again after each change. An unknown
  // id records a failure and gives an empty entity, which lets the test go on without a crash.
  Entity stored(const std::string& id) {
    for (const Entity& e : world_->entities.copy()) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << "no entity " << id;
    return {};
  }

  std::shared_ptr<ControlState> world_ = std::make_shared<ControlState>();
  Router router_;
};

TEST_F(EntitiesApiTest, EachWorkspaceSeesAndChangesItsOwnEntitiesOnly) {
  const auto acme = account_in("acme");
  // An entity of another workspace answers 404 for reading, changing and deleting alike, so the
  // answer does not reveal that the id exists.
  EXPECT_EQ(call(router_, acme, "GET", "/api/entities/e-def").status, 404);
  EXPECT_EQ(call(router_, acme, "PATCH", "/api/entities/e-def", R"({"name":"Taken"})").status, 404);
  EXPECT_EQ(call(router_, acme, "DELETE", "/api/entities/e-def").status, 404);
  EXPECT_EQ(stored("e-def").name, "Entity e-def");

  const Response changed =
      call(router_, acme, "PATCH", "/api/entities/e-acme", R"({"description":"Anvils, mostly"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(body_json(changed)["description"], "Anvils, mostly");
  EXPECT_EQ(stored("e-acme").description, "Anvils, mostly");

  const Response renamed = call(router_, acme, "PATCH", "/api/entities/p-acme", R"({"name":"Work"})");
  EXPECT_EQ(renamed.status, 403) << renamed.body;
  EXPECT_EQ(stored("p-acme").name, "Personal");
}

TEST_F(EntitiesApiTest, BadInputIsRefusedWithItsReasonAndChangesNothing) {
  const auto acme = account_in("acme");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // Text that is not JSON is a 400, while JSON that parses but has the wrong shape is a 422: eight
  // setup entries, a number as name, or no name at all.
  const Case cases[] = {
      {"PATCH", "/api/entities/e-acme", R"({"setup":["1","2","3","4","5","6","7","8"]})", 422},
      {"PATCH", "/api/entities/e-acme", R"({"name":7})", 422},
      {"PATCH", "/api/entities/e-acme", "{", 400},
      {"POST", "/api/entities", R"({"description":"no name"})", 422},
  };
  for (const Case& c : cases) {
    const Response r = call(router_, acme, c.method, c.target, std::string(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    EXPECT_FALSE(test::refusal_reason(r.body).empty()) << "no reason: " << r.body;
  }
  EXPECT_EQ(stored("e-acme").name, "Entity e-acme");
  // SetUp stores three entities, so a count of three shows that the refused POST added none.
  EXPECT_EQ(world_->entities.copy().size(), 3u);
}

}  // namespace entities_api_test
}  // namespace qv::gateway
