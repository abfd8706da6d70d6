// Reading the operations model's plan for a new mission, its prompt, and the template plan used
// when the model gives nothing usable.

#include <gtest/gtest.h>

#include "gateway/src/missions/mission_planner.hpp"

namespace qv::gateway {
namespace {

// Covers the way from a model's reply to a mission's first tasks. parse_planned_tasks turns the
// reply text into a plan, or gives nullopt when nothing in it is usable, and fallback_tasks builds
// a plan from the title and goal by templates. The prompt tests pin the text sent to the model,
// including the JSON shape that the parser reads back. All of these are plain functions of their
// input, so the tests share no state and can run in any order.
std::vector<std::string> titles(const std::optional<std::vector<PlannedTask>>& plan) {
  std::vector<std::string> out;
  if (plan)
    for (const auto& t : *plan) out.push_back(t.title);
  return out;
}

TEST(PlannedTasksTest, FencedAndBareGiveTheSame) {
  const std::string bare = R"([{"title":" Write schema ","description":" d ","due_offset_days":2}])";
  const auto plain = parse_planned_tasks(bare);
  ASSERT_TRUE(plain);
  EXPECT_EQ(parse_planned_tasks("```json\n" + bare + "\n```"), plain);
  // Prose around the fence, an indented fence without a language tag and CRLF line ends must not
  // change the result.
  EXPECT_EQ(parse_planned_tasks("Here you go:\r\n  ```\r\n" + bare + "\r\n```\r\nEnjoy"), plain);
  EXPECT_EQ((*plain)[0].title, "Write schema");
  EXPECT_EQ((*plain)[0].description, "d");
}

TEST(PlannedTasksTest, NoPlanCases) {
  // These give nullopt rather than an empty plan, so one check on the result is enough to tell
  // that there is none. In the second line, a bracketed remark ahead of a valid array spoils the
  // whole reply.
  for (const char* reply : {"no array here", "[]", R"([{"title":"  "}, 5, "x"])",
                            R"(Note [see below] then [{"title":"a"}])", "] before [", ""})
    EXPECT_EQ(parse_planned_tasks(reply), std::nullopt) << reply;
}

TEST(PlannedTasksTest, AtMostEightAndBlankTitlesDoNotCount) {
  std::string reply = R"([{"title":" "},)";
  for (int i = 0; i < 12; ++i) reply += R"({"title":"t)" + std::to_string(i) + R"("},)";
  // Overwrites the comma after the last element to close the array. The reply then holds 13
  // elements: the blank title is passed over without using a slot, t0 to t7 are kept and t8 to t11
  // are dropped.
  reply.back() = ']';
  EXPECT_EQ(titles(parse_planned_tasks(reply)),
            (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
}

TEST(PlannedTasksTest, ElementForms) {
  struct Case {
    const char* element;
    // Unset means that the element is refused. It is the sole one in its array, so the whole parse
    // then gives nullopt.
    std::optional<PlannedTask> expected;
  };
  // An offset above 90 is lowered to 90, but a negative, fractional or quoted one refuses the
  // element instead of becoming 0. A plain array is read by position, and one with seven entries
  // is refused. Other spellings of the keys work, though giving both title and name is an error. A
  // null kind equals no kind, while an empty string is kept as it is.
  const std::vector<Case> cases = {
      {R"({"title":"a","due_offset_days":365})", PlannedTask{"a", "", 90, false, false, std::nullopt}},
      {R"({"title":"a","due_offset_days":0})", PlannedTask{"a", "", 0, false, false, std::nullopt}},
      {R"({"title":"a","due_offset_days":-1})", std::nullopt},
      {R"({"title":"a","due_offset_days":2.5})", std::nullopt},
      {R"({"title":"a","due_offset_days":"3"})", std::nullopt},
      {R"(["a","b",3])", PlannedTask{"a", "b", 3, false, false, std::nullopt}},
      {R"(["a","b",3,true,true,"k",1])", std::nullopt},
      {R"({"title":"a","task_kind":null})", PlannedTask{"a", "", 0, false, false, std::nullopt}},
      {R"({"title":"a","task_kind":""})", PlannedTask{"a", "", 0, false, false, std::string()}},
      {R"({"name":"a","details":"d","dueInDays":4,"isExecutable":true,"needsApproval":true})",
       PlannedTask{"a", "d", 4, true, true, std::nullopt}},
      {R"({"title":"a","name":"b"})", std::nullopt},
      {R"({"title":"a","executable":"yes"})", std::nullopt},
      {R"({"title":"a","other":[1,2]})", PlannedTask{"a", "", 0, false, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto plan = parse_planned_tasks(std::string("[") + c.element + "]");
    if (!c.expected) {
      EXPECT_EQ(plan, std::nullopt) << c.element;
    } else {
      ASSERT_TRUE(plan) << c.element;
      EXPECT_EQ(plan->front(), *c.expected) << c.element;
    }
  }
}

TEST(PlannerPromptTest, GoalFallsBackToTitleAndContextIsCut) {
  Entity e;
  // With "Profile: " in front, the context is over 1000 characters, well past the 600 that the
  // prompt takes.
  e.profile = std::string(1000, 'x');
  const auto context = entity_narrative_snippet(e);
  ASSERT_TRUE(context);
  const std::string prompt = build_planner_prompt(" Ship ", "  ", " Acme ", context);
  EXPECT_TRUE(prompt.starts_with(
      "You are the mission planner for Acme. Break the mission below into 3-8 concrete next tasks.\n\n"
      "Mission: Ship\nGoal: Ship\nContext: Profile: "));
  // The 9 is the length of "Context: ", so the 600 measured below include "Profile: " but not the
  // label itself.
  const size_t from = prompt.find("Context: ") + 9;
  EXPECT_EQ(prompt.find('\n', from) - from, 600u);
  EXPECT_TRUE(prompt.ends_with(
      "Reply with ONLY the JSON array. No prose, no markdown fences.\n"
      "[{\"title\":\"...\",\"description\":\"...\",\"due_offset_days\":2,\"executable\":false,"
      "\"requires_approval\":false}]\n"));
  // A blank context drops the whole line, label included.
  EXPECT_EQ(build_planner_prompt("a", "b", "c", std::string("  ")).find("Context:"), std::string::npos);
}

TEST(PlannerPromptTest, NarrativeSnippet) {
  Entity e;
  EXPECT_EQ(entity_narrative_snippet(e), std::nullopt);
  e.profile = " p ";
  // A blank field is left out together with its separator, so no empty part shows between the
  // bars.
  e.goals = "  ";
  e.active_context = "now";
  EXPECT_EQ(entity_narrative_snippet(e), "Profile: p | Active context: now");
}

struct FallbackCase {
  const char* title;
  const char* goal;
  std::vector<std::pair<std::string, uint32_t>> tasks;  // title and due offset
};

TEST(FallbackTasksTest, KeywordScoredTemplates) {
  // Due offsets go by place in the plan (2, 4, 7, 10, 14 days), not by template: the backend plan
  // is due on day 2 when it leads and on day 4 when it comes second. The row without tasks checks
  // nothing but the size of the plan.
  const std::vector<FallbackCase> cases = {
      {"Ship it",
       "",
       {{"Ship it - backend execution plan", 2},
        {"Ship it - frontend execution plan", 4},
        {"Ship it - data model baseline", 7}}},
      {"Quarterly review",
       "Prepare the board deck",
       {{"Quarterly review - milestone review gate", 2},
        {"Quarterly review - backend execution plan", 4},
        {"Quarterly review - frontend execution plan", 7}}},
      {"Launch the iOS app",
       "Publish the mobile app with a secure login and a REST api backed by our database",
       {{"Launch the iOS app - backend execution plan", 2},
        {"Launch the iOS app - mobile platform plan", 4},
        {"Launch the iOS app - frontend execution plan", 7},
        {"Launch the iOS app - data model baseline", 10},
        {"Launch the iOS app - architecture decision map", 14}}},
      {"Build the API",
       "",
       {{"Build the API - backend execution plan", 2},
        {"Build the API - frontend execution plan", 4},
        {"Build the API - data model baseline", 7}}},
      {"one two three four five six seven", "", {}},
  };
  for (const auto& c : cases) {
    const auto plan = fallback_tasks(c.title, c.goal);
    if (c.tasks.empty()) {
      EXPECT_EQ(plan.size(), 5u) << c.title;
      continue;
    }
    ASSERT_EQ(plan.size(), c.tasks.size()) << c.title;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].title, c.tasks[i].first) << c.title;
      EXPECT_EQ(plan[i].due_offset_days, c.tasks[i].second) << c.title;
      EXPECT_FALSE(plan[i].executable);
      EXPECT_FALSE(plan[i].requires_approval);
    }
  }
  // The template's slug becomes the task kind, which the titles compared above do not show.
  EXPECT_EQ(fallback_tasks("Ship it", "").front().task_kind, "mission-backend-plan");
}

TEST(FallbackTasksTest, InclusionWordsDoNotScore) {
  const auto rows = mission_starter_workstreams("launch", "");
  ASSERT_EQ(rows.size(), 6u);
  // Exactly one such row: the workstream is neither missing nor listed twice.
  EXPECT_EQ(
      std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.slug == "mission-infra-deploy"; }),
      1);
}

}  // namespace
}  // namespace qv::gateway
