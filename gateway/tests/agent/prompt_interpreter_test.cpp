// The prompt interpreter's prompts and the reader of the routing brief.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/agent/prompt_interpreter.hpp"

namespace qv::gateway::interpreter {
namespace {

Task task(std::string title, std::string dept = "", std::vector<std::string> roles = {}) {
  Task t;
  t.title = std::move(title);
  t.dept = std::move(dept);
  t.roles = std::move(roles);
  return t;
}

TEST(PromptInterpreter, UserPromptBlocks) {
  Entity described;
  described.id = "e1";
  described.name = "Acme";
  described.description = "";
  Entity plain = described;
  plain.description.reset();
  struct Case {
    std::string name;
    Task task;
    std::optional<Entity> entity;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {"title only, leading spaces kept", task("  fix it"), std::nullopt,
       "User prompt (task title):\n  fix it\n\nReturn JSON only."},
      {"General gives no department block", task("x", "General"), std::nullopt,
       "User prompt (task title):\nx\n\nReturn JSON only."},
      {"general does", task("x", "general", {"writer", "reviewer"}), std::nullopt,
       "User prompt (task title):\nx\n\nDepartment hint: general\n\nRoles hint: writer, reviewer\n\nReturn "
       "JSON only."},
      {"empty description still shown", task("x"), described,
       "User prompt (task title):\nx\n\nLinked entity: id=e1 name=Acme\n\nEntity description: \n\nReturn "
       "JSON only."},
      {"no description, no block", task("x"), plain,
       "User prompt (task title):\nx\n\nLinked entity: id=e1 name=Acme\n\nReturn JSON only."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_interpretation_user_prompt(c.task, c.entity), c.prompt) << c.name;
  EXPECT_EQ(build_interpretation_system_prompt().size(), 797u);
}

TEST(PromptInterpreter, ReadsOneBriefOrSaysWhy) {
  auto fenced = parse_prompt_interpretation_brief(
      "```json\n{\"entity\":\"Acme\",\"task_kind\":\"content-draft\",\"goal\":\"g\",\"constraints\":\"- "
      "short\","
      "\"suggested_worker\":\"content\",\"urgency\":\"urgent\",\"extra\":[1]}\n```");
  ASSERT_TRUE(fenced) << fenced.error().joined();
  EXPECT_EQ(*fenced,
            (PromptInterpretationBrief{"Acme", "content-draft", "g", "- short", "content", "urgent"}));
  auto empty = parse_prompt_interpretation_brief("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PromptInterpretationBrief{});
  EXPECT_EQ(json::to_json_pretty(*fenced),
            "{\n  \"entity\": \"Acme\",\n  \"task_kind\": \"content-draft\",\n  \"goal\": \"g\",\n  "
            "\"constraints\": "
            "\"- short\",\n  \"suggested_worker\": \"content\",\n  \"urgency\": \"urgent\"\n}");
  for (const char* bad : {"Here is the brief: {\"goal\":\"g\"}", R"({"constraints":["a"]})",
                          R"({"goal":null})", R"({"goal":"a","goal":"b"})", R"({"goal":"a"} trailing)"}) {
    auto r = parse_prompt_interpretation_brief(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().joined().starts_with("invalid interpretation JSON: ")) << r.error().joined();
  }
}

}  // namespace
}  // namespace qv::gateway::interpreter
