/*
 * Sends requests to the workspace and department routes in-process, over an in-memory database and
 * a throwaway vault folder. The fixture fills a world with four entities and one department, puts
 * it in the server state together with a tenant store, and registers the routes from that state.
 * Tests call as the operator or as a workspace account, then check the answer and what the request
 * left behind in the tenant table and on disk. A test that takes a service out of the state must
 * rebuild the routes before its next call.
 */
#include "gateway/src/api/system/workspaces_api.hpp"

#include <stdlib.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

Entity entity(std::string id, std::optional<std::string> owner, bool personal = false,
              std::string status = "active") {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = std::move(status);
  e.owner = std::move(owner);
  e.is_personal = personal;
  return e;
}

class WorkspacesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is made here, not the folder, so a test can tell from the disk whether a
    // request created anything. The random part keeps parallel runs apart.
    vault_ = fs::temp_directory_path() / ("qv-ws-test-" + random_hex(6));
    // The environment belongs to the whole process. The old value is copied before setenv, which
    // may invalidate the pointer getenv returned.
    const char* old = std::getenv("QUORVESSAN_WORLD_VAULT_ROOT");
    old_vault_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("QUORVESSAN_WORLD_VAULT_ROOT", vault_.c_str(), 1);

    db_ = *memory::open_database("memory", pools_.io());
    tenants_ = std::make_shared<identity::TenantStore>(db_);
    ASSERT_TRUE(qv::test::run_coro(tenants_->init_schema()).has_value());
    world_ = std::make_shared<ControlState>();
    // The padded owner " acme " and the personal entity must count toward acme, and the deleted
    // one must not, which gives the count of 3 in the list test.
    world_->entities.write([](std::vector<Entity>& es) {
      es = {entity("a1", "acme"), entity("a2", " acme "), entity("p", "acme", true),
            entity("gone", "acme", false, "deleted")};
    });
    world_->departments.write([](std::vector<Department>& ds) {
      ds = {Department{"d1", "Ops", "i", 1, 2, "ok", "red"}};
    });
    state_.control_state = world_;
    state_.tenant_store = tenants_;
    // A plain pointer to the fixture's own pools, so the pools must outlive whatever uses the
    // state.
    state_.blocking_pools = &pools_;
    build();
  }
  void TearDown() override {
    // A variable that was unset before is unset again, not left empty, so later tests in the
    // process find what they would have found.
    if (old_vault_) {
      ::setenv("QUORVESSAN_WORLD_VAULT_ROOT", old_vault_->c_str(), 1);
    } else {
      ::unsetenv("QUORVESSAN_WORLD_VAULT_ROOT");
    }
    // With an error code the removal does not throw, so a test that never created the folder still
    // tears down quietly.
    std::error_code ec;
    fs::remove_all(vault_, ec);
  }
  void build() {
    // Starting from an empty router lets a test call this again after changing state_ without
    // registering the same paths twice.
    router_ = Router();
    api::ApiRouter api(router_);
    api::register_workspaces_routes(api, state_);
  }

  // Declared first and so destroyed last, after the database, the state and the router.
  BlockingPools pools_;
  fs::path vault_;
  std::optional<std::string> old_vault_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<identity::TenantStore> tenants_;
  std::shared_ptr<ControlState> world_;
  ServerState state_;
  Router router_;
};

// The text is compared exactly, so the order of keys and rows counts too. acme has entities but no
// tenant row, beta has a row but no entities, and default is listed with neither.
TEST_F(WorkspacesApiTest, ListJoinsEntitiesAndTenantRows) {
  auto created =
      call(router_, operator_caller(), "POST", "/api/workspaces", R"({"name":"Beta Team","id":"beta"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto listed = call(router_, operator_caller(), "GET", "/api/workspaces");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"([{"id":"acme","name":"acme","status":"active","entityCount":3},)"
                         R"({"id":"beta","name":"Beta Team","status":"active","entityCount":0},)"
                         R"({"id":"default","name":"Default","status":"active","entityCount":0}])");
  // Anyone else sees only its own workspace.
  EXPECT_EQ(body_json(call(router_, account_in("beta"), "GET", "/api/workspaces")),
            Json::parse(R"([{"id":"beta","name":"Beta Team","status":"active","entityCount":0}])"));
  // A workspace with no entities and no row is answered with an empty array, not with an invented
  // entry.
  EXPECT_EQ(body_json(call(router_, account_in("nowhere"), "GET", "/api/workspaces")), Json::array());
}

TEST_F(WorkspacesApiTest, CreateNormalisesAndRefusesExistingIds) {
  // An ordinary account may create a workspace. The name is trimmed to "My Team", and the id
  // derived from it is "my-team".
  auto r = call(router_, account_in("acme", "alice"), "POST", "/api/workspaces", R"({"name":"  My Team  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = body_json(r);
  EXPECT_EQ(body["id"], "my-team");
  EXPECT_EQ(body["name"], "My Team");
  EXPECT_EQ(body["status"], "active");
  EXPECT_EQ(body["localPath"], (vault_ / "workspaces" / "my-team").string());
  EXPECT_TRUE(fs::is_directory(vault_ / "workspaces" / "my-team"));
  auto rows = qv::test::run_coro(tenants_->list_workspaces());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].primary_user_id, std::optional<std::string>("alice"));

  // The same id again, an id entities already use, and "default" all exist already.
  for (const char* again : {R"({"name":"My Team"})", R"({"name":"x","id":" my team "})", R"({"name":"Acme"})",
                            R"({"name":"Default"})"}) {
    SCOPED_TRACE(again);
    // A given id is normalised like a name: " my team " becomes "my-team" and collides. "Acme"
    // becomes "acme", which exists only through its entities.
    EXPECT_EQ(call(router_, operator_caller(), "POST", "/api/workspaces", again).status, 409);
  }
  rows = qv::test::run_coro(tenants_->list_workspaces());
  ASSERT_EQ(rows->size(), 1u);
  // One of the refused calls carried the name "x" for this id, so an unchanged name shows that a
  // conflict does not overwrite the row.
  EXPECT_EQ((*rows)[0].name, "My Team");

  auto punct = body_json(call(router_, operator_caller(), "POST", "/api/workspaces", R"({"name":"!!!"})"));
  EXPECT_TRUE(punct["id"].get<std::string>().starts_with("workspace-"));
  // "!!!" leaves nothing to build an id from, so one is generated: the 10 characters of
  // "workspace-" and 32 more.
  EXPECT_EQ(punct["id"].get<std::string>().size(), 10u + 32u);
}

TEST_F(WorkspacesApiTest, RefusalsCarryTheirReason) {
  struct Case {
    std::string body;
    int status;
    std::string reason;
  };
  // One character over the limit of 80.
  const std::string long_id(81, 'a');
  // The case asking for a shorter `id` sends none: its name of 60 + 1 + 30 = 91 characters yields
  // an id that is too long. Text after a complete JSON object counts as a parse failure.
  const Case cases[] = {
      {R"({"name":""})", 400, "`name` must not be blank"},
      {R"({"name":"   "})", 400, "`name` must not be blank"},
      {"{}", 400, "name"},
      {"not json", 400, "Failed to parse the request body as JSON"},
      {R"({"name":"a"} x)", 400, "Failed to parse the request body as JSON"},
      {R"({"name":")" + std::string(20000, 'a') + R"("})", 400, "over 16384 bytes"},
      {R"({"name":"Too long","id":")" + long_id + R"("})", 422, "is 81 characters long; at most 80"},
      {R"({"name":")" + std::string(60, 'b') + " " + std::string(30, 'c') + R"("})", 422,
       "send a shorter `id`"},
      {R"({"name":"Acme"})", 409, "workspace acme already exists"},
  };
  for (const auto& c : cases) {
    // Cut short because one of the bodies is over 20000 characters.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto r = call(router_, operator_caller(), "POST", "/api/workspaces", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
  }
  // No refusal may leave a row or a folder behind.
  EXPECT_TRUE(qv::test::run_coro(tenants_->list_workspaces())->empty());
  EXPECT_FALSE(fs::exists(vault_ / "workspaces"));

  // Not JSON by its type: refused like every JSON body, before anything else is looked at.
  for (const char* type : {"", "text/plain", "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(type);
    Request req = test::make_request("POST", "/api/workspaces", R"({"name":"Typed"})");
    // An empty entry sends no header at all, so a missing type is covered as well as a wrong one.
    if (*type != '\0') req.headers.set("Content-Type", type);
    req.auth = operator_caller();
    req.workspace = WorkspaceCtx{"default", "gateway"};
    auto r = test::dispatch(router_, req);
    EXPECT_EQ(r.status, 415);
    EXPECT_NE(r.body.find("Content-Type: application/json"), std::string::npos) << r.body;
  }

  state_.tenant_store.reset();
  build();
  auto missing = call(router_, operator_caller(), "POST", "/api/workspaces", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 503);
  EXPECT_NE(missing.body.find("no tenant store"), std::string::npos);
  // Even without a store a malformed body is answered 400, so the body is checked before the store
  // is looked for.
  EXPECT_EQ(call(router_, operator_caller(), "POST", "/api/workspaces", "nope").status, 400);
}

TEST_F(WorkspacesApiTest, EachWorkspaceGetsTheFolderItsAnswerNames) {
  // Ids of the longest length allowed, alike up to their very end: two workspaces, two folders.
  const std::string stem(79, 'w');
  std::set<std::string> paths;
  for (const std::string last : {"1", "2"}) {
    auto r = call(router_, operator_caller(), "POST", "/api/workspaces",
                  R"({"name":"W","id":")" + stem + last + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    Json body = body_json(r);
    EXPECT_EQ(body["id"], stem + last);
    const std::string local_path = body["localPath"];
    EXPECT_TRUE(fs::is_regular_file(fs::path(local_path) / "README.md")) << local_path;
    EXPECT_EQ(fs::path(local_path).parent_path(), vault_ / "workspaces");
    // A set, so two workspaces answered with the same folder would leave one element instead of
    // two.
    paths.insert(local_path);
  }
  EXPECT_EQ(paths.size(), 2u);
}

TEST_F(WorkspacesApiTest, DepartmentsForEveryCaller) {
  const std::string expected =
      R"([{"id":"d1","name":"Ops","icon":"i","agents":1,"files":2,"status":"ok","color":"red"}])";
  EXPECT_EQ(call(router_, operator_caller(), "GET", "/api/departments").body, expected);
  EXPECT_EQ(call(router_, account_in("acme"), "GET", "/api/departments").body, expected);
  // A change of the settings shows at once, though the answer before it was kept.
  world_->departments.write([](std::vector<Department>& ds) { ds[0].name = "Field"; });
  EXPECT_EQ(call(router_, operator_caller(), "GET", "/api/departments").body,
            R"([{"id":"d1","name":"Field","icon":"i","agents":1,"files":2,"status":"ok","color":"red"}])");
  // The tenant store is still there, but the workspace list does not fall back to its rows:
  // without the control state both routes answer 503.
  state_.control_state.reset();
  build();
  EXPECT_EQ(call(router_, operator_caller(), "GET", "/api/departments").status, 503);
  EXPECT_EQ(call(router_, operator_caller(), "GET", "/api/workspaces").status, 503);
}

}  // namespace
}  // namespace qv::gateway
