// The light checks of a run's final text and the interpreter's brief reader.

#include <gtest/gtest.h>

#include "gateway/src/agent/output_verification.hpp"
#include "gateway/src/agent/prompt_interpreter.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway {
namespace {

TEST(OutputVerification, FlagsAndAnnotation) {
  struct Case {
    std::string text;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"A complete answer.", {}},
      {"ok", {}},
      {"", {"empty_output"}},
      {"   ", {"empty_output"}},
      {" x ", {"empty_output"}},
      {"I CANNOT do that.", {"capability_refusal"}},
      {"What I cannot", {}},
      {"I can\u2019t help", {}},
      {"As an AI language model, no.", {"capability_refusal"}},
      {"Lorem Ipsum dolor", {"unfilled_placeholder"}},
      {"Please insert your", {}},
      {"Please insert your name", {"unfilled_placeholder"}},
      {"Done. NEEDS_REVIEW", {"explicit_review_marker"}},
      {"I cannot finish; needs_review", {"capability_refusal", "explicit_review_marker"}},
      {"\u00c9TAT: I CANNOT \u00c9CRIRE", {"capability_refusal"}},
      {"LOREM \u0130PSUM", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = verification::verify_task_output(c.text);
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_EQ(v.needs_review, !c.flags.empty());
    EXPECT_EQ(v.to_metadata_value()["status"], c.flags.empty() ? "pass" : "needs_review");
    if (c.flags.empty()) {
      EXPECT_EQ(v.reason, "");
      EXPECT_EQ(v.annotate_result(c.text), c.text);
    } else {
      EXPECT_EQ(v.annotate_result("x"),
                "x\n\n---\n\u26a0\ufe0f Verification flagged this output for review: " + v.reason);
    }
  }
  EXPECT_EQ(verification::verify_task_output("I cannot finish; needs_review").reason,
            "the agent reported it could not complete the work; the agent explicitly requested human review");
}

TEST(OutputVerification, VerificationKinds) {
  EXPECT_EQ(verification::parse_verification_kind("  BrOwSeR "), verification::VerificationKind::Browser);
  EXPECT_EQ(verification::parse_verification_kind("TEST"), verification::VerificationKind::Shell);
  EXPECT_EQ(verification::parse_verification_kind("command"), verification::VerificationKind::Shell);
  EXPECT_EQ(verification::parse_verification_kind("url"), verification::VerificationKind::Browser);
  for (const char* other : {"sh", "", "   ", "shells"})
    EXPECT_EQ(verification::parse_verification_kind(other), std::nullopt) << other;
}

TEST(OutputVerification, SwitchedByEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, true}, {" OFF ", false}, {"false", false}, {"0", false}, {"no", true}};
  for (const auto& c : cases) {
    qv::test::ScopedEnv env("QUORVESSAN_WORLD_TASK_VERIFICATION", c.value);
    EXPECT_EQ(verification::enabled(), c.enabled) << c.value.value_or("<unset>");
  }
}

TEST(Interpretation, BriefReader) {
  // Both fence spellings, and a closing fence on the object's own line, unwrap to the same brief.
  for (const char* text :
       {R"({"goal":"g","constraints":"- a"})", "```json\n{\"goal\":\"g\",\"constraints\":\"- a\"}\n```",
        "  ```\n{\"goal\":\"g\",\"constraints\":\"- a\"}```  "}) {
    SCOPED_TRACE(text);
    auto b = interpreter::parse_prompt_interpretation_brief(text);
    ASSERT_TRUE(b) << b.error().joined();
    EXPECT_EQ(b->goal, "g");
    EXPECT_EQ(b->constraints, "- a");
    EXPECT_EQ(b->entity, "");
  }
  // A fence that is never closed is not unwrapped, so the fence itself makes the answer unreadable.
  auto bad = interpreter::parse_prompt_interpretation_brief("```json\n{\"goal\":\"g\"}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid interpretation JSON: ")) << bad.error().message();
  Task t;
  t.title = "Plan launch";
  t.roles = {"pm"};
  EXPECT_NE(interpreter::build_interpretation_user_prompt(t, std::nullopt).find("\n\nRoles hint: pm\n\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::gateway
