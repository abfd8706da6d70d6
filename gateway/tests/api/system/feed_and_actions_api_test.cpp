/*
 * Drives the operator feed and action log routes through an in-memory router, with no server or
 * socket. The fixture fills one ControlState by hand, hands it to the ServerState and registers
 * both route sets on a shared router; each test then sends requests as the operator or as an
 * account of a workspace and compares the returned ids. Events are scoped through the entity they
 * name, whose owner decides which workspace sees them. The last test leaves that world out,
 * registers more route sets on a router of its own and expects refusals that say what is missing.
 */
#include <gtest/gtest.h>

#include "gateway/src/api/system/actions_api.hpp"
#include "gateway/src/api/system/activity_api.hpp"
#include "gateway/src/api/system/admin_backup_api.hpp"
#include "gateway/src/api/system/operator_feed_api.hpp"
#include "gateway/src/api/system/settings_api.hpp"
#include "gateway/src/api/system/workspaces_api.hpp"
#include "gateway/src/api/vault/local_vault_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/support/refusal.hpp"

namespace qv::gateway {
namespace feed_and_actions_api_test {

using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

// The owner is the workspace that may see events naming this entity, so it is the one value here
// that the scoping cases depend on.
Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// The task id defaults to none, so only events that pass one can match a task_id filter.
OperatorFeedEvent feed(std::string id, std::optional<std::string> entity_id,
                       std::optional<std::string> task_id = {}) {
  OperatorFeedEvent e;
  e.id = std::move(id);
  e.timestamp = "2025-03-01T00:00:00+00:00";  // equal stamps: order comes from appending alone
  e.title = e.id;
  e.entityId = std::move(entity_id);
  e.taskId = std::move(task_id);
  return e;
}

// All actions share one timestamp as well, so their expected order also rests on their position in
// the vector alone.
ActionEvent action(std::string id, std::optional<std::string> entity_id, CapabilityId capability,
                   ActionOutcome outcome) {
  ActionEvent e;
  e.id = std::move(id);
  e.timestamp = "2025-03-01T00:00:00+00:00";
  e.scopeId = "p";
  e.entityId = std::move(entity_id);
  e.capability = capability;
  e.outcome = outcome;
  return e;
}

// Keeps the order of the page, so comparing the result checks the sorting as well as which items
// are present.
std::vector<std::string> ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["id"].get<std::string>());
  return out;
}

class FeedAndActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_shared<ControlState>();
    // Acme owns e1 and so sees only f2 and a1. Events of e2 and events without an entity (f1, a2)
    // are listed to the operator instead.
    world_->entities.write([](std::vector<Entity>& es) { es = {entity("e1", "acme"), entity("e2", "")}; });
    // Stored oldest first, so f4 is the newest. The task ids of f3 and f4 differ only in case,
    // which lets the task_id=t1 case show that the match is exact.
    world_->operator_feed.unlocked() = {feed("f1", std::nullopt), feed("f2", "e1"), feed("f3", "e2", "t1"),
                                        feed("f4", "e2", "T1")};
    world_->action_events.write([](std::vector<ActionEvent>& es) {
      es = {action("a1", "e1", CapabilityId::FsRead, ActionOutcome::Allowed),
            action("a2", std::nullopt, CapabilityId::ShellExecSafe, ActionOutcome::ApprovalRequired),
            action("a3", "e2", CapabilityId::FsWrite, ActionOutcome::Denied)};
    });
    state_.control_state = world_;
    api::ApiRouter api(router_);
    api::register_operator_feed_routes(api, state_);
    api::register_actions_routes(api, state_);
  }
  std::shared_ptr<ControlState> world_;
  ServerState state_;
  Router router_;
};

TEST_F(FeedAndActionsTest, FeedIsNewestFirstWithinTheCallersWorkspace) {
  struct Case {
    AuthContext caller;
    std::string target;
    std::vector<std::string> ids;
  };
  // The operator does not see everything: f2 belongs to acme and is left out, giving f4, f3, f1.
  // Asking for another workspace's entity gives an empty list, not a refusal, and an unknown
  // parameter is ignored. A task_id with no value still filters and matches nothing. With
  // limit=1&offset=1, f4 is skipped and f3 is the whole page.
  const Case cases[] = {
      {operator_caller(), "/api/operator-feed", {"f4", "f3", "f1"}},
      {account_in("acme"), "/api/operator-feed", {"f2"}},
      {operator_caller(), "/api/operator-feed?task_id=t1", {"f3"}},
      {operator_caller(), "/api/operator-feed?task_id=", {}},
      {operator_caller(), "/api/operator-feed?entity_id=e2&unknown=1", {"f4", "f3"}},
      {account_in("acme"), "/api/operator-feed?entity_id=e2", {}},
      {operator_caller(), "/api/operator-feed?limit=1&offset=1", {"f3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.workspace_id + " " + c.target);
    auto r = call(router_, c.caller, "GET", c.target);
    // An assertion rather than an expectation, because the body of a refusal has no items for
    // ids() to read.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids(body_json(r)), c.ids);
  }
}

TEST_F(FeedAndActionsTest, PagingEdges) {
  // A limit above 200 is lowered to 200, not refused. The total is 3 although four events are
  // stored, since it counts what this caller may see.
  Json page = body_json(call(router_, operator_caller(), "GET", "/api/operator-feed?limit=1000"));
  EXPECT_EQ(page["limit"], 200);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["hasMore"], false);
  // Zero is a valid limit: the page is empty, yet hasMore is true because 0 + 0 is still below the
  // total of 3.
  page = body_json(call(router_, operator_caller(), "GET", "/api/operator-feed?limit=0"));
  EXPECT_TRUE(page["items"].empty());
  EXPECT_EQ(page["hasMore"], true);
  // An offset past the end is echoed as given, not pulled back to the total, and 7 is beyond 3, so
  // nothing more follows.
  page = body_json(call(router_, operator_caller(), "GET", "/api/operator-feed?offset=7"));
  EXPECT_TRUE(page["items"].empty());
  EXPECT_EQ(page["offset"], 7);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["hasMore"], false);
  // Malformed, negative, empty, repeated and fractional numbers are refused on both lists instead
  // of falling back to a default.
  for (const char* bad : {"?limit=abc", "?limit=-1", "?limit=", "?limit=1&limit=2", "?offset=1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call(router_, operator_caller(), "GET", std::string("/api/operator-feed") + bad).status, 400);
    EXPECT_EQ(call(router_, operator_caller(), "GET", std::string("/api/actions") + bad).status, 400);
  }
}

TEST_F(FeedAndActionsTest, ActionsFilteredAndScoped) {
  struct Case {
    AuthContext caller;
    std::string target;
    std::vector<std::string> ids;
  };
  // Filter values are compared exactly: the upper-case capability and the outcome "approved",
  // which no stored event has, both give an empty list with status 200. Workspace beta owns no
  // entity, so it sees nothing, not even a2, which names none.
  const Case cases[] = {
      {operator_caller(), "/api/actions", {"a3", "a2", "a1"}},
      {account_in("acme"), "/api/actions", {"a1"}},
      {account_in("beta"), "/api/actions", {}},
      {operator_caller(), "/api/actions?capability=shell.exec.safe", {"a2"}},
      {operator_caller(), "/api/actions?capability=SHELL.EXEC.SAFE", {}},
      {operator_caller(), "/api/actions?outcome=approval_required", {"a2"}},
      {operator_caller(), "/api/actions?outcome=approved", {}},
      {operator_caller(), "/api/actions?entity_id=e1", {"a1"}},
      {operator_caller(), "/api/actions?limit=2", {"a3", "a2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.workspace_id + " " + c.target);
    auto r = call(router_, c.caller, "GET", c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids(body_json(r)), c.ids);
  }
  // Each value would be fine alone; repeating the parameter is what is refused, so neither value
  // wins silently.
  EXPECT_EQ(
      call(router_, operator_caller(), "GET", "/api/actions?capability=fs.read&capability=fs.write").status,
      400);
}

// A gateway part that is not there is named in the refusal, so the caller knows what to wait for or
// set up rather than which status came back.
TEST_F(FeedAndActionsTest, WithoutWorld503) {
  // A router of its own is needed because the fixture's routes were registered with a world in
  // place.
  Router router;
  api::ApiRouter api(router);
  const ServerState bare;
  api::register_operator_feed_routes(api, bare);
  api::register_actions_routes(api, bare);
  api::register_activity_routes(api, bare);
  api::register_workspaces_routes(api, bare);
  api::register_settings_routes(api, bare);
  api::register_admin_backup_routes(api, bare);
  api::register_local_vault_routes(api, bare);
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    std::string reason;
  };
  // The reason follows the operation, not just the path: listing workspaces needs the world state,
  // while creating one on the same path is refused for lack of a tenant store.
  const Case cases[] = {
      {"GET", "/api/operator-feed", std::nullopt, "The world state is not loaded yet"},
      {"GET", "/api/actions", std::nullopt, "The world state is not loaded yet"},
      {"GET", "/api/activity", std::nullopt, "The world state is not loaded yet"},
      {"GET", "/api/workspaces", std::nullopt, "The world state is not loaded yet"},
      {"GET", "/api/departments", std::nullopt, "The world state is not loaded yet"},
      {"POST", "/api/workspaces", R"({"name":"Acme"})", "no tenant store"},
      {"GET", "/api/cloud/config", std::nullopt, "The world state is not loaded yet"},
      {"POST", "/api/admin/backup", std::nullopt, "no database to back up"},
      {"GET", "/api/local-vault", std::nullopt, "worker threads are not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = call(router, operator_caller(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << r.body;
    // Every case answers 503, so only the reason tells them apart; it is matched as a part of the
    // text, which may say more around it.
    EXPECT_NE(test::refusal_reason(r.body).find(c.reason), std::string::npos) << r.body;
  }
}

}  // namespace feed_and_actions_api_test
}  // namespace qv::gateway
