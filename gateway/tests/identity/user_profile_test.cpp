// Working style classification, answer tidying, the profile's JSON and the personal-space seed.
#include <gtest/gtest.h>

#include "gateway/src/identity/user_profile.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway::identity {
namespace {

using Style = std::optional<WorkingStyle>;

// Empty text is a real answer, Unset, while a word that names no style gives nullopt, so callers
// can tell the two apart.
TEST(WorkingStyleTest, ParsesTrimmedAnyCase) {
  const std::vector<std::pair<std::string, Style>> cases{{"  Holistic ", WorkingStyle::Holistic},
                                                         {"", WorkingStyle::Unset},
                                                         {"UNSET", WorkingStyle::Unset},
                                                         {"linear", WorkingStyle::Linear},
                                                         {"both", std::nullopt}};
  for (const auto& [text, style] : cases) EXPECT_EQ(parse_working_style(text), style) << text;
}

// The style with more distinct keywords wins, and a tie or no keyword at all gives nullopt. "deep
// but many" has one for each side; "undone" does not count as "done".
TEST(WorkingStyleTest, ScoresWholeWordsEachKeywordOnce) {
  const std::vector<std::pair<std::string, Style>> cases{
      {"Step-by-step, one thing!", WorkingStyle::Linear},
      {"I juggle many projects", WorkingStyle::Holistic},
      {"done and undone", WorkingStyle::Linear},
      {"done done done, many many", std::nullopt},  // one keyword each
      {"deep but many", std::nullopt},
      {"!!!", std::nullopt},
      {"", std::nullopt},
      {"FOCUSED on the BIG picture, big picture, OVERVIEW", WorkingStyle::Holistic},
  };
  for (const auto& [text, style] : cases) EXPECT_EQ(score_text(text), style) << text;
}

TEST(WorkingStyleTest, ThePickedStyleWinsThenFocusThenIdentityAndIntent) {
  OnboardingAnswers a;
  EXPECT_EQ(classify_working_style(a), WorkingStyle::Unset);
  a.focus = "many things in parallel, juggling";
  a.focus_choice = "linear";
  EXPECT_EQ(classify_working_style(a), WorkingStyle::Linear);
  // A picked "unset" counts as no pick, so the focus text decides again.
  a.focus_choice = "unset";
  EXPECT_EQ(classify_working_style(a), WorkingStyle::Holistic);
  // This text scores for neither style, which lets the identity and intent answers decide.
  a.focus = "no opinion";
  a.identity = "a founder with one business";
  a.intent = "finish it";
  EXPECT_EQ(classify_working_style(a), WorkingStyle::Linear);
}

TEST(TidyAnswerTest, TrimsAndCutsByCharacters) {
  EXPECT_EQ(tidy_answer("   ", 10), std::nullopt);
  // Trimming comes before the cut and is not repeated: "ab cd" cut to three characters keeps its
  // trailing space.
  EXPECT_EQ(tidy_answer(" ab cd ", 3), std::optional<std::string>("ab "));
  std::string accents;
  // Two bytes each in UTF-8, so a cut by bytes would give a size of 64 here instead of 128.
  for (int i = 0; i < 100; ++i) accents += "\u00e9";
  const auto tidied = tidy_answer(accents, 64);
  ASSERT_TRUE(tidied);
  EXPECT_EQ(tidied->size(), 128u) << "64 characters of two bytes each";
}

// Optional fields without a value are left out when writing. When reading, null counts as missing
// and unknown keys are ignored, but an unknown style fails the whole read.
TEST(UserProfileTest, JsonKeepsTheAlwaysWrittenKeysAndReadsMissingOnesAsDefaults) {
  UserProfile p;
  EXPECT_EQ(json::to_json(p), R"({"workingStyle":"unset","showAllNav":false,"answers":{}})");
  auto read =
      json::from_json<UserProfile>(R"({"displayName":null,"answers":{"focusChoice":"linear"},"extra":1})");
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(read->display_name, std::nullopt);
  EXPECT_EQ(read->answers.focus_choice, std::optional<std::string>("linear"));
  EXPECT_FALSE(json::from_json<UserProfile>(R"({"workingStyle":"both"})"));
}

// The space is found by its owner and personal_user_id, not by its id. The result tells whether a
// field was filled.
TEST(PersonalSpaceNarrative, FillsOnlyBlankNarrativeFieldsOfTheUsersPersonalSpace) {
  Entity mine;
  // A suffixed id: the computed one was taken by another entity when the space was made.
  mine.id = "personal_ws_u1_0a1b2c3d";
  mine.is_personal = true;
  mine.personal_user_id = "u1";
  mine.owner = "ws";
  mine.profile = "Written by me";
  // The two decoys are copies with a blank profile, so a wrong match would have something to fill.
  // This one also stands first in the list and has the id a lookup by id would pick.
  Entity other = mine;
  other.id = "personal_ws_u1";
  other.personal_user_id = "u2";
  other.profile.reset();
  Entity elsewhere = mine;
  elsewhere.owner = "ws2";
  elsewhere.profile.reset();
  std::vector<Entity> entities{other, mine, elsewhere};

  OnboardingAnswers answers;
  answers.identity = "  a designer ";
  answers.intent = " ship the app ";
  // True because goals was blank and took the trimmed intent, though the profile already written
  // was kept.
  EXPECT_TRUE(seed_personal_space_narrative(entities, "ws", "u1", answers));
  EXPECT_EQ(entities[1].profile, std::optional<std::string>("Written by me"));
  EXPECT_EQ(entities[1].goals, std::optional<std::string>("ship the app"));
  EXPECT_EQ(entities[0].goals, std::nullopt) << "another user's space with the computed id is left alone";
  EXPECT_EQ(entities[2].goals, std::nullopt) << "the user's space in another workspace is left alone";
  EXPECT_FALSE(seed_personal_space_narrative(entities, "ws", "u1", answers)) << "nothing left to fill";
  EXPECT_FALSE(seed_personal_space_narrative(entities, "ws", "u9", answers));
  EXPECT_FALSE(seed_personal_space_narrative(entities, "ws", "u1", OnboardingAnswers{}));
}

}  // namespace
}  // namespace qv::gateway::identity
