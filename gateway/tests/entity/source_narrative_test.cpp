// The entity foundation drawn from a source: the model reply reader, the rule-based narrative, the
// brief, the creation request and the merge into an existing entity.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/entity/source_narrative.hpp"

namespace qv::gateway {
namespace {

// Shared by the brief, creation and merge tests. The excerpt holds a line break, and the brief is
// expected to carry it through unchanged.
SourceContext repo_source() {
  return SourceContext{"https://github.com/o/r.git", "github_repo", "o/r",
                       "README:\nA tool for mowing lawns."};
}

TEST(ParseSourceNarrative, Table) {
  struct Case {
    std::string reply;
    bool reads;
    std::optional<std::string> profile;
  };
  // Code fences are stripped, even a doubled opening one or a closing one on the same line as the
  // object. Prose before or after the object makes the whole reply unreadable, as do a repeated
  // key and goals that are a list or a number. A null profile still reads, as an absent value.
  const std::vector<Case> cases = {
      {R"({"profile":"P"})", true, "P"},
      {"```json\n{\"profile\":\"P\"}\n```", true, "P"},
      {"```json```json\n{\"profile\":\"P\",\"extra\":[1]}```", true, "P"},
      {"  ```\n{\"profile\":null}\n```  ", true, std::nullopt},
      {R"(Here you go: {"profile":"P"})", false, std::nullopt},
      {R"({"profile":"P"} thanks)", false, std::nullopt},
      {R"({"goals":["a"]})", false, std::nullopt},
      {R"({"goals":3})", false, std::nullopt},
      {R"({"profile":"A","profile":"B"})", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = parse_source_narrative(c.reply);
    ASSERT_EQ(read.has_value(), c.reads) << c.reply;
    if (read) {
      EXPECT_EQ(read->profile, c.profile) << c.reply;
    }
  }
}

TEST(FallbackSourceNarrative, PageTextIsOneLine) {
  // 600 characters exceed both limits, so the profile is cut at 420 and the summary at 500. The
  // hint is blank and there is no title, so the name comes from the last part of the address:
  // my-shop becomes My Shop.
  SourceContext page{"https://example.com/my-shop", "website", std::nullopt, std::string(600, 'w')};
  SourceNarrative n = fallback_source_narrative(page, std::string("  "));
  EXPECT_EQ(n.entity_name, "My Shop");
  EXPECT_EQ(n.profile, std::string(420, 'w'));
  EXPECT_EQ(n.summary, std::string(500, 'w'));
  EXPECT_EQ(n.active_context, "Imported from https://example.com/my-shop.");
  EXPECT_FALSE(n.entity_type);
  EXPECT_FALSE(n.repo_path);

  // A line of exactly 12 bytes is still too short to use, as are the two shorter ones. With no
  // line left the profile is absent, while the summary is present but empty. The trimmed hint wins
  // over the title o/r.
  SourceContext shorts{"https://example.com", "github_repo", "o/r", "twelve bytes\r\nshort\n  also short  "};
  n = fallback_source_narrative(shorts, std::string(" Hint "));
  EXPECT_EQ(n.entity_name, "Hint");
  EXPECT_FALSE(n.profile);
  EXPECT_EQ(n.summary, "");
  EXPECT_EQ(n.entity_type, "product");
  EXPECT_EQ(n.repo_path, "https://example.com");

  // The carriage return, the two-letter line and the run of blank lines all vanish, and the two
  // long lines are joined by a single space.
  SourceContext lines{"u", "website", "T",
                      "first line long enough\r\nno\n" + std::string(9, '\n') + "second line long enough"};
  EXPECT_EQ(fallback_source_narrative(lines, std::nullopt).profile,
            "first line long enough second line long enough");
  EXPECT_EQ(fallback_source_narrative(lines, std::nullopt).entity_name, "T");
}

TEST(SourceBrief, PresentValuesWinEvenBlank) {
  SourceNarrative n;
  // Set but empty, so the brief prints a bare heading. The unset profile borrows the summary, and
  // the other unset fields get fixed sentences.
  n.goals = "";
  n.summary = "S";
  const std::string brief = source_brief(n, repo_source());
  EXPECT_EQ(
      brief,
      "Profile: S\n\nGoals: \n\nActive context: Imported from an external source. Review and refine the "
      "operating narrative.\n\nOperating rules: Treat source material as context until Dovrin confirms it as "
      "durable truth.\n\nSource: https://github.com/o/r.git\n\nSource excerpt:\nREADME:\nA tool for mowing "
      "lawns.");
}

TEST(SourceCreationRequest, ModelNeverPicksAFolder) {
  SourceNarrative n;
  n.entity_name = " Mower ";
  // A local path from the model is dropped. For a repository source the address of the source
  // itself takes its place.
  n.repo_path = "/etc";
  n.summary = " Sum ";
  n.active_context = " building ";
  CreateEntityRequest r = source_creation_request(n, repo_source(), std::nullopt);
  EXPECT_EQ(r.name, "Mower");
  EXPECT_EQ(r.status, "Learning");
  EXPECT_EQ(r.department, "General");
  EXPECT_EQ(r.stage, "building");
  ASSERT_TRUE(r.setup);
  EXPECT_EQ(r.setup->what_it_is, "Sum");
  EXPECT_EQ(r.setup->repo_path, "https://github.com/o/r.git");

  // A website gives no repository address to fall back on, so the same local path now leaves the
  // field unset.
  SourceContext page{"https://example.com", "website", std::nullopt, "x"};
  const auto from_page = source_creation_request(n, page, std::nullopt);
  ASSERT_TRUE(from_page.setup);
  EXPECT_FALSE(from_page.setup->repo_path);
  // A web address from the model is accepted, once trimmed.
  n.repo_path = " https://git.example.com/r ";
  const auto named = source_creation_request(n, page, std::string(" Named "));
  ASSERT_TRUE(named.setup);
  EXPECT_EQ(named.setup->repo_path, "https://git.example.com/r");
  EXPECT_EQ(source_creation_request(n, page, std::string(" Named ")).name, "Named");
}

TEST(MergeSourceIntoEntity, FillsOnlyGaps) {
  Entity e;
  e.id = "e1";
  e.name = "Mine";
  e.status = "Active";
  // Blanks alone count as a gap here and get filled, whereas the empty type below stays empty
  // although the narrative offers one.
  e.description = "   ";
  e.profile = "My own profile";
  e.type = "";
  e.local_path = "/home/me/project";
  e.setup.primary_goal = "My goal";
  SourceNarrative n;
  // One value fills two gaps, the description and the setup's what_it_is, but does not replace the
  // entity's own profile.
  n.profile = " Model profile ";
  n.goals = " Model goals ";
  n.entity_type = "product";
  n.repo_path = "~/.ssh";
  merge_source_into_entity(e, n, repo_source());
  EXPECT_EQ(e.description, "Model profile");
  EXPECT_EQ(e.profile, "My own profile");
  EXPECT_EQ(e.goals, "Model goals");
  EXPECT_EQ(e.active_context, "Source imported from https://github.com/o/r.git.");
  EXPECT_EQ(e.type, "");
  EXPECT_EQ(e.setup.primary_goal, "My goal");
  EXPECT_EQ(e.setup.what_it_is, "Model profile");
  EXPECT_EQ(e.setup.repo_path, "https://github.com/o/r.git");
  EXPECT_EQ(e.local_path, "/home/me/project");
  EXPECT_EQ(e.name, "Mine");
  ASSERT_EQ(e.resources.size(), 1u);
  EXPECT_EQ(e.resources[0].kind, "github_repo");
  EXPECT_TRUE(e.resources[0].read_allowed);
  EXPECT_FALSE(e.resources[0].write_allowed);
  EXPECT_FALSE(e.resources[0].exec_allowed);

  // Merging the same source again must add no second resource, and the fields filled the first
  // time are no longer gaps.
  const Entity once = e;
  SourceNarrative other;
  other.profile = "Another";
  other.goals = "Other goals";
  merge_source_into_entity(e, other, repo_source());
  EXPECT_EQ(e.resources.size(), 1u);
  EXPECT_EQ(e.goals, once.goals);
  EXPECT_EQ(e.description, once.description);
}

TEST(SourceSummary, Choice) {
  SourceNarrative n;
  EXPECT_EQ(source_summary(n, "fixed"), "fixed");
  n.profile = "p";
  EXPECT_EQ(source_summary(n, "fixed"), "p");
  // An empty summary still wins over the profile. The fixed text is used when neither is set.
  n.summary = "";
  EXPECT_EQ(source_summary(n, "fixed"), "");
}

}  // namespace
}  // namespace qv::gateway
