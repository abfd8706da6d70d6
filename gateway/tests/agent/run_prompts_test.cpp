// The texts a run sends its model, the enrichment prompts and the reading of policy refusals.

#include <gtest/gtest.h>

#include "gateway/src/agent/run_prompts.hpp"
#include "tools/tool.hpp"

namespace qv::gateway {
namespace {

TEST(RunPrompts, SystemAndUserTexts) {
  Agent a{"a1", "g1", "Ada", "writer", "creative", "openai", "gpt", "write", ""};
  // An empty last field still prints its label, so the expected prompt ends in "Profile: " with
  // nothing after it.
  EXPECT_EQ(build_system_prompt(a, std::nullopt),
            "You are Ada, a writer (creative).\n\nPreferred provider/model: openai / gpt.\n\nMission: "
            "write\n\nProfile: ");
  AgentGroup g{"g1", "Growth", "", "grows"};
  // Passing a group only puts a paragraph in front; the agent's own text follows after a blank
  // line.
  EXPECT_TRUE(build_system_prompt(a, g).starts_with(
      "You are part of the Growth director group (grows).\n\nYou are Ada"));

  Task t;
  t.title = "T";
  t.dept = "D";
  // Parts with no value leave no label behind: without roles, group or entity, just the title and
  // department remain.
  EXPECT_EQ(build_user_prompt(t, std::nullopt, std::nullopt), "Task: T\n\nDepartment: D");
  t.roles = {"a", "b"};
  Entity e;
  e.name = "Acme";
  // A stage that is set but empty still prints "Entity stage: ", unlike the absent parts checked
  // above.
  e.stage = "";
  e.domains = {"x.com"};
  e.goals = "grow";
  EXPECT_EQ(
      build_user_prompt(t, g, e),
      "Task: T\n\nDepartment: D\n\nDirector: Growth — grows\n\nRoles: a, b\n\nEntity: Acme\n\nEntity stage: "
      "\n\nEntity domains: x.com\n\nEntity goals: grow");
}

TEST(RunPrompts, MemoryAndNarrativeSections) {
  // The false flag wins even though both memory texts are present.
  EXPECT_EQ(augment_system_with_entity_memory("S", false, "short", "long"), "S");
  // A short text of spaces counts as missing, so the long-term text is used, under a heading of
  // its own.
  EXPECT_EQ(augment_system_with_entity_memory("S", true, "   ", "x"),
            "S\n\n[Entity long-term memory — durable facts]:\nx");
  // Spaces matter only when deciding whether the text is blank; a text that is used keeps its
  // outer spaces.
  EXPECT_EQ(augment_system_with_entity_memory("S", true, " a · b ", std::nullopt),
            "S\n\n[Entity memory context — stay consistent with these notes]:\n a · b ");

  Entity e;
  EXPECT_EQ(augment_system_with_entity_narrative("S", e), "S");
  EXPECT_EQ(augment_system_with_entity_narrative("S", std::nullopt), "S");
  // Blank goals differ from unset ones: the heading appears, but no goals line follows it.
  e.goals = "  ";
  EXPECT_EQ(augment_system_with_entity_narrative("S", e),
            "S\n\n[Entity narrative — long-term purpose; bias work toward these]:");
  // Narrative values are trimmed before printing, whereas the memory text above is not.
  e.profile = "  ship the app  ";
  e.content_pipeline = "blog";
  EXPECT_EQ(augment_system_with_entity_narrative("S", e),
            "S\n\n[Entity narrative — long-term purpose; bias work toward these]:\nProfile: ship the app\n"
            "Content pipeline: blog");
}

TEST(RunPrompts, EnrichmentTexts) {
  const auto system = build_enrichment_system_prompt();
  // Pins the length in bytes, so a wording change that alters it has to update this number too.
  EXPECT_EQ(system.size(), 574u);
  EXPECT_TRUE(system.ends_with(
      R"(Example: {"profile":"...","goals":"...","activeContext":"...","operatingRules":"...","notes":"...","contentPipeline":"..."})"));
  EXPECT_EQ(build_enrichment_user_prompt(std::nullopt), "No entity context.");
  Entity e;
  e.name = "Acme";
  e.owner = "me";
  EXPECT_EQ(build_enrichment_user_prompt(e), "Entity name: Acme\nOwner: me\nReturn JSON only.");
}

TEST(RunPrompts, PolicyMessage) {
  // Feeds a real denial through the reader, so the format written by `policy_denied` and the one
  // read here must change together.
  EXPECT_EQ(
      extract_policy_message(tools::policy_denied("SHELL_NEEDS_HUMAN_APPROVAL",
                                                  "command matches approval-required shell risk pattern")
                                 .output),
      "command matches approval-required shell risk pattern");
  // None of these yields a message: text that is not JSON, an array, a `message` that is not a
  // string, an object without one, and empty input.
  for (const char* text : {"plain text", "[1]", R"({"message":3})", R"({"code":"X"})", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(extract_policy_message(text));
  }
}

}  // namespace
}  // namespace qv::gateway
