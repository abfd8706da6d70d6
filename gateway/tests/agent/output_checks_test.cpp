// The light checks of a run's final text and the interpreter's brief reader.

#include <gtest/gtest.h>

#include "gateway/src/agent/interpretation.hpp"
#include "gateway/src/agent/output_verification.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway {
namespace {

TEST(OutputVerification, FlagsAndAnnotation) {
  struct Case {
    std::string text;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"A complete answer with enough substance to pass the check.", {}},
      {"   ", {"empty"}},
      {"ok", {"too_short"}},
      {"I cannot help with this request, sorry about that.", {"refusal"}},
      {"The plan is ready. TODO: fill in the budget numbers here.", {"placeholder"}},
      {"Draft attached; this requires human review before sending.", {"human_review"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = verification::verify_task_output(c.text);
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_EQ(v.needs_review, !c.flags.empty());
    EXPECT_EQ(v.to_metadata_value()["status"], c.flags.empty() ? "passed" : "needs_review");
    if (c.flags.empty()) {
      EXPECT_EQ(v.annotate_result(c.text), c.text);
    } else {
      EXPECT_EQ(v.annotate_result("x"), "x\n\n---\n⚠️ Verification flagged this output for review: " + v.reason);
    }
  }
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
  for (const char* text : {R"({"goal":"g","constraints":["a"]})", "```json\n{\"goal\":\"g\",\"constraints\":[\"a\"]}\n```",
                           "  ```\n{\"goal\":\"g\",\"constraints\":[\"a\"]}```  "}) {
    SCOPED_TRACE(text);
    auto b = interpreter::parse_prompt_interpretation_brief(text);
    ASSERT_TRUE(b) << b.error().joined();
    EXPECT_EQ(b->goal, "g");
    EXPECT_EQ(b->constraints, std::vector<std::string>{"a"});
  }
  auto bad = interpreter::parse_prompt_interpretation_brief("```json\n{\"goal\":\"g\"}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid interpretation JSON: ")) << bad.error().message();
  Task t;
  t.title = "Plan launch";
  t.roles = {"pm"};
  EXPECT_NE(interpreter::build_interpretation_user_prompt(t, std::nullopt).find("Role hints: pm"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway
