// create_entity, update_entity and list_entities against a real world written through to SQLite.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/tests/chat/chat_tools_support.hpp"

namespace qv::gateway::chat_test {
namespace {

class ChatEntityTools : public ChatToolsWorld {};

TEST_F(ChatEntityTools, CreateEntityMakesANewEntityOfTheWorkspaceEachTime) {
  Called first = call(scope("w2"), "create_entity",
                      Json{{"name", "  Copper Kitchen "}, {"description", " A cafe "}, {"colour", 3}});
  ASSERT_FALSE(first.is_error) << first.text;
  EXPECT_EQ(first.output.size(), 3u);
  EXPECT_EQ(first.output["name"], "Copper Kitchen");
  const std::string id = first.output["id"];
  const auto created = entity(id);
  ASSERT_TRUE(created);
  const Entity e = *created;
  EXPECT_EQ(e.owner, "w2");
  EXPECT_EQ(e.workspace_id, "w2");
  EXPECT_EQ(e.description, " A cafe ");
  EXPECT_FALSE(e.department);
  EXPECT_EQ(e.dept, "General");
  EXPECT_EQ(e.status, "Active");
  EXPECT_EQ(e.path, "/spaces/w2/copper-kitchen");
  // The description says what it is.
  EXPECT_EQ(e.setup.what_it_is, "A cafe");
  EXPECT_EQ(e.readiness.percent, 25);
  EXPECT_EQ(e.readiness.label, "basic setup");
  // Written through, and given its folder and its default heartbeats.
  EXPECT_EQ(stored("entities", id)["name"], "Copper Kitchen");
  ASSERT_TRUE(e.local_path);
  EXPECT_TRUE(fs::is_directory(*e.local_path));
  auto beats = run_coro(heartbeats_->list_all());
  ASSERT_TRUE(beats);
  EXPECT_FALSE(beats->empty());
  for (const auto& b : *beats) EXPECT_EQ(b.target_id, id);

  Called second =
      call(scope("w2"), "create_entity", Json{{"name", "Copper Kitchen"}, {"department", "Food"}});
  ASSERT_FALSE(second.is_error);
  EXPECT_NE(second.output["id"], id);
  const auto food = entity(second.output["id"]);
  ASSERT_TRUE(food);
  EXPECT_EQ(food->dept, "Food");

  EXPECT_EQ(call(scope(), "create_entity", Json{{"name", "   "}}).text,
            R"({"ok":false,"error":"entity name was empty"})");
  EXPECT_EQ(
      call(scope(), "create_entity", Json::array()).text,
      R"({"ok":false,"error":"invalid args: invalid length 0, expected struct CreateEntityArgs with 3 elements"})");
  EXPECT_EQ(world_->entities.copy().size(), 2u);
}

TEST_F(ChatEntityTools, ReadinessFollowsTheEntitysOwnFields) {
  struct Case {
    const char* what;
    void (*fill)(Entity&);
    unsigned percent;
    const char* label;
    const char* first_missing;  // nullptr: nothing missing
  };
  const Case cases[] = {
      {"name only", [](Entity&) {}, 10, "name only", "what_it_is"},
      {"blank name", [](Entity& e) { e.name = "  "; }, 0, "name only", "what_it_is"},
      {"what it is", [](Entity& e) { e.setup.what_it_is = "cafe"; }, 25, "basic setup", "primary_goal"},
      {"goals stand in for the primary goal", [](Entity& e) { e.goals = "grow"; }, 30, "basic setup",
       "what_it_is"},
      {"one stack", [](Entity& e) { e.setup.database_stack = "pg"; }, 16, "basic setup", "what_it_is"},
      {"blank domain is no asset", [](Entity& e) { e.setup.primary_domain = " "; }, 10, "name only",
       "what_it_is"},
      {"everything",
       [](Entity& e) {
         e.setup.what_it_is = "a";
         e.setup.primary_goal = "b";
         e.stage = "c";
         e.setup.success_criteria = "d";
         e.domains = {""};
         e.setup.backend_stack = "e";
         e.setup.frontend_stack = "f";
         e.setup.database_stack = "g";
       },
       98, "well configured", nullptr},
  };
  for (const auto& c : cases) {
    Entity e;
    e.name = "Acme";
    c.fill(e);
    refresh_entity_readiness(e);
    EXPECT_EQ(e.readiness.percent, c.percent) << c.what;
    EXPECT_EQ(e.readiness.label, c.label) << c.what;
    if (c.first_missing) {
      ASSERT_FALSE(e.readiness.missing_fields.empty()) << c.what;
      EXPECT_EQ(e.readiness.missing_fields.front(), c.first_missing) << c.what;
    } else {
      EXPECT_TRUE(e.readiness.missing_fields.empty()) << c.what;
      EXPECT_FALSE(e.readiness.next_question) << c.what;
    }
  }
}

TEST_F(ChatEntityTools, UpdateEntityChangesOneVisibleEntityAndWritesItThrough) {
  add_entity("acme", "Acme");
  add_entity("bolt", "Bolt");
  add_entity("gone", "Gone", std::nullopt, std::nullopt, "Deleted");
  add_entity("mine", "Mine", std::nullopt, std::string("bob"));
  add_entity("far", "Far", std::string("w2"));
  struct Case {
    const char* what;
    std::optional<std::string> bound;
    Json args;
    const char* error;  // nullptr: updates "acme"
  };
  const Case cases[] = {
      {"bound entity", std::string("acme"), Json{{"goals", "  win  "}}, nullptr},
      {"by name in any case", std::nullopt, Json{{"entity_name", " ACME "}, {"notes", "n"}}, nullptr},
      {"two visible, none named", std::nullopt, Json{{"goals", "x"}},
       "multiple entities matched; provide entity_id"},
      {"untrimmed id", std::nullopt, Json{{"entity_id", " acme"}}, "entity was not found in this workspace"},
      {"id and another name", std::nullopt, Json{{"entity_id", "acme"}, {"entity_name", "Bolt"}},
       "entity was not found in this workspace"},
      {"another workspace's entity", std::nullopt, Json{{"entity_id", "far"}},
       "entity was not found in this workspace"},
      {"deleted entity", std::nullopt, Json{{"entity_id", "gone"}}, "entity was not found in this workspace"},
      {"another user's personal space", std::nullopt, Json{{"entity_id", "mine"}},
       "entity was not found in this workspace"},
      {"bound entity and another name", std::string("acme"), Json{{"entity_name", "Bolt"}},
       "entity was not found in this workspace"},
      {"wrong type", std::nullopt, Json{{"goals", 5}},
       "invalid args: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    Called r = call(scope("default", c.bound), "update_entity", c.args);
    if (c.error) {
      EXPECT_TRUE(r.is_error) << c.what;
      EXPECT_EQ(r.output["error"], c.error) << c.what;
    } else {
      ASSERT_FALSE(r.is_error) << c.what << r.text;
      EXPECT_EQ(r.output["id"], "acme") << c.what;
    }
  }
  const Entity acme = *entity("acme");
  EXPECT_EQ(acme.goals, "win");
  EXPECT_EQ(acme.notes, "n");
  EXPECT_FALSE(entity("far")->goals);
  // The readiness is recomputed: the goals count for the primary goal.
  EXPECT_EQ(acme.readiness.percent, 30);
  // The table holds the change, and the entity's brief in its folder shows it.
  EXPECT_EQ(stored("entities", "acme")["goals"], "win");
  const std::string brief =
      mirror_test::read_file(mirror::entity_dir("default", acme) / "quorvessan_world.md");
  EXPECT_NE(brief.find("win"), std::string::npos);

  Called answer =
      call(scope("default", std::string("acme")), "update_entity", Json{{"active_context", "   "}});
  EXPECT_EQ(
      answer.text,
      R"({"ok":true,"id":"acme","kind":"entity_update","name":"Acme","goals":"win","active_context":"","readiness_percent":30})");
}

TEST_F(ChatEntityTools, UpdateEntityInAGeneralChatTakesTheOnlyVisibleEntity) {
  add_entity("solo", "Solo");
  add_entity("far", "Far", std::string("w2"));
  Called r = call(scope(), "update_entity", Json::object());
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.output["id"], "solo");
  EXPECT_TRUE(r.output["goals"].is_null());
}

TEST_F(ChatEntityTools, ListEntitiesShowsWhatTheWorkspaceSees) {
  add_entity("acme", "Acme");
  add_entity("gone", "Gone", std::nullopt, std::nullopt, "DELETED");
  add_entity("mine", "Mine", std::nullopt, std::string("alice"));
  add_entity("theirs", "Theirs", std::nullopt, std::string("bob"));
  add_entity("far", "Far", std::string("w2"));
  world_->entities.write([](std::vector<Entity>& list) {
    list[0].description = "Shop";
    list[0].readiness.percent = 40;
  });
  const std::string expected =
      R"({"ok":true,"entities":[{"id":"acme","name":"Acme","description":"Shop","readiness_percent":40},)"
      R"({"id":"mine","name":"Mine","description":null,"readiness_percent":0}]})";
  for (const Json& args : {Json::object(), Json(), Json::array({1}), Json("x")}) {
    EXPECT_EQ(call(scope(), "list_entities", args).text, expected) << args.dump();
  }
  EXPECT_EQ(call(scope("w3"), "list_entities", Json::object()).text, R"({"ok":true,"entities":[]})");
}

}  // namespace
}  // namespace qv::gateway::chat_test

namespace qv::gateway::chat_test {
namespace {

TEST(EntityFoundation, ReadsLabelledSectionsOrAShortPlainDescription) {
  struct Case {
    const char* what;
    const char* name;
    std::optional<std::string> description;
    EntityFoundation expected;
  };
  const std::string plain = "A neighbourhood cafe that roasts its own beans.";
  const Case cases[] = {
      {"labelled sections",
       "Mower",
       std::string("Profile: We build robotic lawn mowers. Goals: ship it in May"),
       {std::string("We build robotic lawn mowers."), std::string("ship it in May"), std::nullopt,
        std::nullopt}},
      {"a section of five bytes says nothing", "Mower", std::string("Goals: ship"), {}},
      {"short plain text", "Mower", std::string("Twenty-three bytes long"), {}},
      {"plain text of 24 to 280 bytes", "Cafe", plain, {plain, std::nullopt, std::nullopt, std::nullopt}},
      {"a profile that repeats the name", "Our little cafe here", std::string("our little cafe here"), {}},
      {"a context label keeps the plain text out",
       "Cafe",
       std::string("Current context: renovating the kitchen this month"),
       {std::nullopt, std::nullopt, std::string("renovating the kitchen this month"), std::nullopt}},
      {"rules and constraints",
       "Cafe",
       std::string("Constraints: no debt at all; Rules: open at seven"),
       {std::nullopt, std::nullopt, std::nullopt, std::string("open at seven")}},
      {"no description", "Cafe", std::nullopt, {}},
      {"blank description", "Cafe", std::string("   "), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_entity_foundation(c.name, c.description), c.expected) << c.what;
}

}  // namespace
}  // namespace qv::gateway::chat_test
