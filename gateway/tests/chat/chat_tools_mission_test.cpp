// create_mission against a real world: entity resolution, the loop configuration, planning, and
// refusals for entities the chat may not reach.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/tests/chat/chat_tools_support.hpp"

namespace qv::gateway::chat_test {
namespace {

class ChatMissionTool : public ChatToolsWorld {
 protected:
  // Starter tasks stay off unless a test turns them on, so the tests need no model.
  void SetUp() override {
    ChatToolsWorld::SetUp();
    auto config = std::make_shared<config::AppConfig>();
    config->starter_task_auto_queueing_enabled = false;
    state_ = state_.with_app_config(config);
  }
  std::optional<Mission> mission(const std::string& id) const {
    for (auto& m : world_->missions.copy()) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  }
};

TEST_F(ChatMissionTool, ResolvesTheEntityAndBuildsTheLoop) {
  add_entity("acme", "Acme");
  add_entity("bolt", "Bolt");
  add_entity("far", "Far", std::string("w2"));
  struct Case {
    const char* what;
    std::optional<std::string> bound;
    Json args;
    const char* entity;  // nullptr: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"by id", std::nullopt, Json{{"entity_id", " bolt "}}, "bolt", nullptr},
      {"by name", std::nullopt, Json{{"entity_name", "ACME"}}, "acme", nullptr},
      {"another workspace's id falls to the name", std::nullopt,
       Json{{"entity_id", "far"}, {"entity_name", "bolt"}}, "bolt", nullptr},
      {"another workspace's id falls to the bound entity", std::string("acme"), Json{{"entity_id", "far"}},
       "acme", nullptr},
      {"several and nothing named", std::nullopt, Json::object(), nullptr,
       "no entity to attach the mission to; create one first"},
      {"another workspace's id alone", std::nullopt, Json{{"entity_id", "far"}}, nullptr,
       "no entity to attach the mission to; create one first"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["title"] = " Launch beta ";
    args["goal"] = " 100 users ";
    Called r = call(scope("default", c.bound), "create_mission", args);
    if (c.entity == nullptr) {
      EXPECT_EQ(r.output["error"], c.error) << c.what;
      continue;
    }
    ASSERT_FALSE(r.is_error) << c.what << r.text;
    const Mission m = *mission(r.output["id"]);
    EXPECT_EQ(m.entity_id, c.entity) << c.what;
    EXPECT_EQ(m.title, "Launch beta");
    EXPECT_EQ(m.goal, "100 users");
    EXPECT_EQ(m.created_by, "alice");
    EXPECT_EQ(m.source, "chat");
    EXPECT_EQ(m.priority, "medium");
    EXPECT_EQ(m.status, MissionStatus::Planned);
    EXPECT_EQ(m.created_at, m.updated_at);
    EXPECT_EQ(r.output["tasks_created"], 0);
    EXPECT_EQ(stored("missions", m.id)["title"], "Launch beta") << c.what;
  }
  // The mission of another workspace's entity is refused even when named by the only rule left.
  for (const auto& m : world_->missions.copy()) EXPECT_NE(m.entity_id, "far");
}

TEST_F(ChatMissionTool, LoopLimitsAreKeptWithinWhatTheReplannerRuns) {
  add_entity("acme", "Acme");
  struct Case {
    const char* what;
    Json extra;
    std::optional<uint32_t> iterations;  // none: no loop
    std::optional<double> budget;
    std::optional<std::string> critic;
    const char* error;
  };
  const Case cases[] = {
      {"no definition of done", Json{{"max_iterations", 10}}, std::nullopt, std::nullopt, std::nullopt,
       nullptr},
      {"blank definition of done", Json{{"definition_of_done", "   "}}, std::nullopt, std::nullopt,
       std::nullopt, nullptr},
      {"default cap", Json{{"definition_of_done", " 100 paying users "}}, 5u, std::nullopt, std::nullopt,
       nullptr},
      {"cap above 25", Json{{"definition_of_done", "d"}, {"max_iterations", 40}}, 25u, std::nullopt,
       std::nullopt, nullptr},
      {"cap of 0", Json{{"definition_of_done", "d"}, {"max_iterations", 0}}, 1u, std::nullopt, std::nullopt,
       nullptr},
      {"budget and critic",
       Json{{"definition_of_done", "d"}, {"budget_usd", 12.5}, {"critic_director_id", " qa "}}, 5u, 12.5,
       std::string("qa"), nullptr},
      {"blank critic", Json{{"definition_of_done", "d"}, {"critic_director_id", "  "}}, 5u, std::nullopt,
       std::nullopt, nullptr},
      {"negative budget", Json{{"definition_of_done", "d"}, {"budget_usd", -1}}, std::nullopt, std::nullopt,
       std::nullopt, "budget_usd must be a finite amount of zero or more"},
      {"fractional cap", Json{{"definition_of_done", "d"}, {"max_iterations", 10.0}}, std::nullopt,
       std::nullopt, std::nullopt, "invalid args: invalid type: floating point `10.0`, expected u32"},
  };
  for (const auto& c : cases) {
    Json args = c.extra;
    args["title"] = "Grow";
    args["goal"] = "g";
    const size_t before = world_->missions.copy().size();
    Called r = call(scope(), "create_mission", args);
    if (c.error) {
      EXPECT_EQ(r.output["error"], c.error) << c.what;
      EXPECT_EQ(world_->missions.copy().size(), before) << c.what;
      continue;
    }
    ASSERT_FALSE(r.is_error) << c.what << r.text;
    const Mission m = *mission(r.output["id"]);
    if (!c.iterations) {
      EXPECT_FALSE(m.loop_config) << c.what;
      EXPECT_FALSE(m.loop_state) << c.what;
      EXPECT_EQ(m.status, MissionStatus::Planned) << c.what;
      continue;
    }
    ASSERT_TRUE(m.loop_config) << c.what;
    EXPECT_EQ(m.loop_config->maxIterations, *c.iterations) << c.what;
    EXPECT_EQ(m.loop_config->budgetUsd, c.budget) << c.what;
    EXPECT_EQ(m.loop_config->criticDirectorId, c.critic) << c.what;
    EXPECT_EQ(m.status, MissionStatus::Active) << c.what;
    ASSERT_TRUE(m.loop_state);
    EXPECT_EQ(m.loop_state->iteration, 0u);
  }
  EXPECT_EQ(mission(call(scope(), "create_mission",
                         Json{{"title", "t"}, {"goal", "g"}, {"definition_of_done", " done "}})
                        .output["id"])
                ->loop_config->definitionOfDone,
            "done");
  // Every loop mission of the entity shares its one drive beat.
  auto beats = run_coro(heartbeats_->list_all());
  ASSERT_TRUE(beats);
  EXPECT_EQ(beats->size(), 1u);
}

TEST_F(ChatMissionTool, CreatorRefusalsAndStarterTasks) {
  add_entity("acme", "Acme");
  EXPECT_EQ(call(scope(), "create_mission", Json{{"title", "  "}, {"goal", "g"}}).text,
            R"({"ok":false,"error":"create_mission failed: HTTP 400"})");
  EXPECT_EQ(call(scope(), "create_mission", Json{{"goal", "g"}}).text,
            R"({"ok":false,"error":"invalid args: missing field `title`"})");
  EXPECT_TRUE(world_->missions.copy().empty());

  // With starter tasks on (and no model to ask), the planner's template plan is attached and counted.
  auto config = std::make_shared<config::AppConfig>();
  state_ = state_.with_app_config(config);
  Called r = call(scope(), "create_mission", Json{{"title", "Launch"}, {"goal", "ship it"}});
  ASSERT_FALSE(r.is_error) << r.text;
  size_t attached = 0;
  for (const auto& t : tasks()) attached += t.mission_id == r.output["id"].get<std::string>() ? 1 : 0;
  EXPECT_EQ(r.output["tasks_created"], attached);
  EXPECT_GT(attached, 0u);
}

}  // namespace
}  // namespace qv::gateway::chat_test
