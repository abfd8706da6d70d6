// The workspace layer and the visibility rules every control read relies on.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/dispatch.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace workspace_context_test {

using boost::asio::awaitable;

// Keeps a missing owner (nullopt) apart from an empty one (""), so the cases can cover both. With
// the defaults it makes a shared entity; a personal one can also be built without a user.
Entity entity(std::string id, std::string status, std::optional<std::string> owner, bool personal = false,
              std::optional<std::string> personal_user = std::nullopt) {
  Entity e;
  e.id = std::move(id);
  // Read from e.id because the parameter was moved from one line earlier.
  e.name = e.id;
  e.status = std::move(status);
  e.owner = std::move(owner);
  e.is_personal = personal;
  e.personal_user_id = std::move(personal_user);
  return e;
}

// Each row is one call of is_entity_visible with the answer it must give. A row differs from its
// neighbours in as little as possible, so a failing one points at a single rule.
TEST(WorkspaceVisibility, EntityTable) {
  struct Case {
    Entity e;
    const char* workspace;
    std::optional<std::string> actor;
    bool visible;
  };
  // An owner that is missing, empty or only blanks places the entity in "default". That id is
  // matched exactly too, so "Default" does not see the same entity.
  const Case cases[] = {
      {entity("a", "active", std::nullopt), "default", std::nullopt, true},
      {entity("a", "active", ""), "default", std::nullopt, true},
      {entity("a", "active", "   "), "default", std::nullopt, true},
      {entity("a", "active", std::nullopt), "Default", std::nullopt, false},
      // Deleted in any letter case hides; only the whole word counts.
      {entity("a", "deleted", std::nullopt), "default", std::nullopt, false},
      {entity("a", "DELETED", std::nullopt), "default", "u1", false},
      {entity("a", "DeLeTeD", "acme"), "acme", std::nullopt, false},
      {entity("a", " deleted", std::nullopt), "default", std::nullopt, true},
      {entity("a", "deleted-ish", std::nullopt), "default", std::nullopt, true},
      // The owner is trimmed; the workspace id compared as given, case-sensitively.
      {entity("a", "active", " Team "), "Team", std::nullopt, true},
      {entity("a", "active", " Team "), "team", std::nullopt, false},
      {entity("a", "active", " Team "), " Team ", std::nullopt, false},
      {entity("a", "active", "acme"), "default", std::nullopt, false},
      // Personal spaces: only their own user, in their own workspace.
      {entity("p", "active", "acme", true, "u1"), "acme", "u1", true},
      {entity("p", "active", "acme", true, "u1"), "acme", "u2", false},
      {entity("p", "active", "acme", true, "u1"), "acme", std::nullopt, false},
      {entity("p", "active", "acme", true, "u1"), "default", "u1", false},
      {entity("p", "active", "acme", true, "u1"), "acme", " u1", false},
      {entity("p", "active", "acme", true, std::nullopt), "acme", "u1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::is_entity_visible(c.e, c.workspace, c.actor), c.visible)
        << c.e.id << " status='" << c.e.status << "' owner='" << c.e.owner.value_or("<none>") << "' in '"
        << c.workspace << "' as " << c.actor.value_or("<none>");
  }
}

// Visibility of tasks and feed events is decided in two steps: the entities are first reduced to
// the ids one caller may see, then each item is checked against that set and the workspace id.
TEST(WorkspaceVisibility, TasksAndFeedFollowTheirEntity) {
  const std::vector<Entity> entities = {entity("e1", "active", "acme"), entity("gone", "Deleted", "acme"),
                                        entity("mine", "active", "acme", true, "u1")};
  // For u1 the set holds "e1" and the personal "mine"; "gone" drops out because its status is
  // "Deleted". For u2 "mine" is missing as well, which the task checks below rely on.
  const auto acme_u1 = api::entity_ids_for_workspace(entities, "acme", std::string("u1"));
  EXPECT_EQ(acme_u1, (api::VisibleIds{"e1", "mine"}));
  const auto acme_u2 = api::entity_ids_for_workspace(entities, "acme", std::string("u2"));
  // All three entities belong to "acme", so "default" gets an empty set. What is visible there
  // with this set can only come from the rule for items that name no entity.
  const auto none = api::entity_ids_for_workspace(entities, "default", std::nullopt);
  EXPECT_TRUE(none.empty());

  auto task = [](std::optional<std::string> entity_id) {
    Task t;
    t.entity_id = std::move(entity_id);
    return t;
  };
  EXPECT_TRUE(api::task_visible_in_workspace(task(std::nullopt), none, "default"));
  // A task without an entity belongs to "default" alone, spelled exactly so. Ids in the set do not
  // help it: acme_u1 is not empty, yet the task stays hidden in "acme".
  EXPECT_FALSE(api::task_visible_in_workspace(task(std::nullopt), acme_u1, "Default"));
  EXPECT_FALSE(api::task_visible_in_workspace(task(std::nullopt), acme_u1, "acme"));
  EXPECT_TRUE(api::task_visible_in_workspace(task("e1"), acme_u1, "acme"));
  EXPECT_TRUE(api::task_visible_in_workspace(task("mine"), acme_u1, "acme"));
  EXPECT_FALSE(api::task_visible_in_workspace(task("mine"), acme_u2, "acme"));
  EXPECT_FALSE(api::task_visible_in_workspace(task("gone"), acme_u1, "acme"));
  EXPECT_FALSE(api::task_visible_in_workspace(task("gone"), none, "default"));
  EXPECT_FALSE(api::task_visible_in_workspace(task(""), none, "default"));  // an empty id is an id

  // A fresh event has no entityId and follows the rule for tasks without an entity; once it names
  // "e1", the set decides.
  OperatorFeedEvent ev;
  EXPECT_TRUE(api::feed_visible_in_workspace(ev, none, "default"));
  ev.entityId = "e1";
  EXPECT_TRUE(api::feed_visible_in_workspace(ev, acme_u1, "acme"));
  EXPECT_FALSE(api::feed_visible_in_workspace(ev, none, "default"));
}

// The lookups apply the same rules directly to the shared world state. A personal entity of
// another user, an entity of another workspace and an unknown id all give the same empty result,
// so a caller cannot tell them apart.
TEST(WorkspaceVisibility, WorldLookupsCopyOnlyWhatTheCallerMaySee) {
  ControlState world;
  world.entities.write([](std::vector<Entity>& es) {
    es = {entity("e1", "active", "acme"), entity("p1", "active", "acme", true, "u1"),
          entity("e2", "active", std::nullopt), entity("x", "deleted", "acme")};
  });
  auto found = qv::test::run_coro(api::visible_entity(world, "p1", WorkspaceCtx{"acme", "u1"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "p1");
  EXPECT_FALSE(qv::test::run_coro(api::visible_entity(world, "p1", WorkspaceCtx{"acme", "u2"})));
  EXPECT_FALSE(qv::test::run_coro(api::visible_entity(world, "e2", WorkspaceCtx{"acme", "u1"})));
  EXPECT_FALSE(qv::test::run_coro(api::visible_entity(world, "nope", WorkspaceCtx{"acme", "u1"})));
  // This listing takes no actor, so no user can be matched to "p1". Of the four entities, "p1" is
  // personal, "e2" falls to "default" and "x" is deleted, which leaves "e1".
  auto listed = qv::test::run_coro(api::visible_entities(world, "acme"));
  ASSERT_EQ(listed.size(), 1u);  // never a personal space, never a deleted entity
  EXPECT_EQ(listed[0].id, "e1");
}

// The handler echoes the context it was given as "workspace|actor", so the response body shows
// what the layer worked out from the request.
TEST(WorkspaceLayer, ContextFromAuthElseFromTheHeader) {
  Router router;
  api::ApiRouter api(router);
  api.get("/api/ctx", Access::Public, [](Request&, const WorkspaceCtx& ctx) -> awaitable<Response> {
    co_return text_response(200, ctx.workspace_id + "|" + ctx.actor);
  });
  router.layer("workspace", api::workspace_context_layer());

  struct Case {
    std::optional<AuthContext> auth;
    std::vector<std::string> headers;  // x-workspace-id values, in order
    const char* expected;
  };
  // A signed-in request takes both parts from its auth, and the header "other" is ignored. Without
  // auth the actor is "anonymous" and the header names the workspace after trimming; a missing or
  // blank value, a non-ASCII byte or a control byte falls back to "default".
  const Case cases[] = {
      {AuthContext{"u1", "acme", AuthKind::Account}, {"other"}, "acme|u1"},
      {std::nullopt, {}, "default|anonymous"},
      {std::nullopt, {"  team-a \t"}, "team-a|anonymous"},
      {std::nullopt, {"   "}, "default|anonymous"},
      {std::nullopt, {"t\xC3\xA9"}, "default|anonymous"},
      {std::nullopt, {"a\x01"}, "default|anonymous"},
      {std::nullopt, {"first", "second"}, "first|anonymous"},
  };
  for (const auto& c : cases) {
    Request req = test::make_request("GET", "/api/ctx");
    req.auth = c.auth;
    // Values are added one by one, so the last row sends the header twice and the first value must
    // win.
    for (const auto& h : c.headers) req.headers.add("X-Workspace-Id", h);
    EXPECT_EQ(test::dispatch(router, req).body, c.expected);
  }
}

TEST(WorkspaceIds, SafeWorkspaceId) {
  EXPECT_EQ(api::safe_workspace_id("Acme Corp!"), "acme-corp");
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // \xAF escape. The two bytes between "n" and "code" become one hyphen, and the leading non-ASCII
  // letter leaves none.
  EXPECT_EQ(api::safe_workspace_id("\xC3\x9Cn\xC3\xAF"
                                   "code"),
            "n-code");
  std::set<std::string> generated;
  // Names with nothing usable get a generated id: the 10 characters of "workspace-" and 32
  // lowercase hex digits.
  for (const char* name : {" - - ", ""}) {
    const std::string id = api::safe_workspace_id(name);
    ASSERT_EQ(id.size(), 10u + 32u) << id;
    EXPECT_TRUE(id.starts_with("workspace-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 10), std::string::npos) << id;
    generated.insert(id);
  }
  // The set would hold one element if both names had produced the same id.
  EXPECT_EQ(generated.size(), 2u);
}

}  // namespace workspace_context_test
}  // namespace qv::gateway
