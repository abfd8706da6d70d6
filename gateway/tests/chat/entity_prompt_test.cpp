// The canonical context text: which sections appear, and how each is laid out.
#include <gtest/gtest.h>

#include "gateway/src/world/entity_prompt.hpp"

namespace qv::gateway::prompt_assembly {
namespace {

// Checks the text assemble_system_prompt builds from a PromptInput: the contract, the director's
// block, the active entity and the mission, in that order, with an empty line between sections and
// blank ones left out. The contract is written out in full here, so a change to its wording has to
// be made in this copy too. The cases are a table of inputs with the exact text expected.
const std::string kContract =
    "## Agent operating contract\n"
    "- Treat Quorvessan as the ledger and the tools/runtime as the executor.\n"
    "- Before acting, use the active entity, mission, pinned notes, docs, lessons, and recent memory as your "
    "source "
    "of truth.\n"
    "- Do not claim you created, changed, saved, scheduled, or sent anything unless a tool/API call actually "
    "performed that side effect.\n"
    "- When a user asks for durable work, prefer creating or updating local artifacts tied to the "
    "workspace/entity "
    "instead of leaving the result only in chat.\n"
    "- If context is missing, capture the gap as a note/task/question rather than rushing into irreversible "
    "action.\n"
    "- After a useful outcome or correction, make the result easy to learn from: summarize the durable "
    "artifact, "
    "decision, or next action clearly.";

TEST(EntityPrompt, SectionsAppearOnlyWhenTheyHaveSomethingToSay) {
  DirectorLesson lesson;
  lesson.id = "l1";
  lesson.director_id = "operations";
  lesson.scope = "global";
  const std::vector<DirectorLesson> lessons{lesson};
  // Present but empty, which differs from no entity at all: it brings in the contract, though no
  // section of its own.
  Entity blank_entity;
  Entity goals_only;
  // Goals are enough to open the entity section, which then prints its name line even though the
  // name is empty.
  goals_only.goals = "  Ship v2  ";
  Entity full;
  full.name = " Acme ";
  full.description = "Widgets";
  full.profile = "   ";
  full.active_context = "Launch week";
  // The inner line break is kept, so the second half reads as a bullet of its own in the prompt.
  full.operating_rules = "No weekends\n- and no nights";
  // A title and a goal do not make a mission section. With a blank narrative and only blank notes
  // this mission adds nothing, not even the contract.
  Mission plain;
  plain.title = "T";
  plain.goal = "G";
  plain.canonical_notes = {"  ", ""};
  plain.narrative = "   ";
  Mission story;
  story.title = " Launch ";
  // An empty goal drops only its own line; the title, story and notes still appear.
  story.goal = "";
  story.narrative = " We began. \n";
  story.canonical_notes = {" first ", " ", "second"};
  Director director;
  director.id = "operations";
  // Echoes its arguments so that the expected text shows what was passed. The entity's id is empty
  // but present, which gives the two spaces in "for  with 1"; no id would print "-".
  const DirectorBlock block = [](const Director& d, const std::optional<std::string>& entity_id,
                                 const std::vector<DirectorLesson>& ls) {
    return "## Director " + d.id + " for " + entity_id.value_or("-") + " with " + std::to_string(ls.size());
  };
  const DirectorBlock blank_block = [](const Director&, const std::optional<std::string>&,
                                       const std::vector<DirectorLesson>&) { return std::string(" \n"); };

  struct Case {
    const char* name;
    // Filled by position: lessons, director, entity, mission, block. The first four are pointers
    // to the locals above, which must outlive the cases, and a reordering of the fields would
    // break every row.
    PromptInput input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"lessons alone give the contract alone", {&lessons}, kContract},
      {"a mission without a story", {nullptr, nullptr, nullptr, &plain}, ""},
      {"a blank entity gives the contract only", {nullptr, nullptr, &blank_entity}, kContract},
      {"an entity with goals only",
       {nullptr, nullptr, &goals_only},
       kContract + "\n\n## Active entity (canonical)\n- Name: \n- Goals: Ship v2"},
      {"entity fields trimmed, blank ones skipped, inner breaks kept",
       {nullptr, nullptr, &full},
       kContract + "\n\n## Active entity (canonical)\n- Name: Acme\n- Description: Widgets\n- Active "
                   "context: Launch week\n"
                   "- Operating rules: No weekends\n- and no nights"},
      {"a mission with a story and notes",
       {nullptr, nullptr, nullptr, &story},
       kContract + "\n\n## Active mission\n- Title: Launch\n\n### Story so far\nWe began.\n\n### Pinned "
                   "notes (canonical)\n"
                   "- first\n- second"},
      {"the director's block between the contract and the entity",
       {&lessons, &director, &goals_only, nullptr, block},
       kContract + "\n\n## Director operations for  with 1\n\n## Active entity (canonical)\n- Name: \n- "
                   "Goals: Ship v2"},
      {"a blank director block is left out", {nullptr, &director, nullptr, nullptr, blank_block}, kContract},
  };
  for (const auto& c : cases) EXPECT_EQ(assemble_system_prompt(c.input), c.expected) << c.name;
}

TEST(EntityPrompt, PushFieldAddsOneTrimmedLineOrNothing) {
  std::vector<std::string> lines;
  push_field(lines, "Goals", std::nullopt);
  push_field(lines, "Goals", std::string(" \t"));
  // Only this call adds a line; the absent and the blank value before it are treated alike.
  push_field(lines, "Goals", std::string(" grow \n"));
  EXPECT_EQ(lines, std::vector<std::string>{"- Goals: grow"});
}

}  // namespace
}  // namespace qv::gateway::prompt_assembly
