/*
 * Checks how missions are read from JSON, written back and charged for loop work. Most cases start
 * from one minimal record and add, replace or remove a member, then look for a fragment of the
 * error or of the written form. The last test works on the mission in memory: accrue_loop_cost
 * needs a loop_config before it builds up loop_state, and effective_max_iterations bounds the
 * configured count.
 */
#include "gateway/src/state/mission.hpp"

#include <gtest/gtest.h>

namespace qv::gateway {
namespace {

// Nine members, without canonical_notes. The tests edit this text, so the closing brace must stay
// the last character and the first "planned" must be the status value.
constexpr const char* kRequired =
    R"({"id":"m1","entity_id":"e1","title":"Ship","summary":"","status":"planned","priority":"medium",)"
    R"("goal":"","created_at":"2025-01-01T00:00:00+00:00","updated_at":"2025-01-01T00:00:00+00:00"})";

// Nine members go in and ten come out, because a missing canonical_notes is written as an empty
// list. Reading that output again must give the same text.
TEST(MissionRecord, RequiredOnlyWritesTenMembersStably) {
  auto m = json::from_json<Mission>(kRequired);
  ASSERT_TRUE(m) << m.error().message();
  const std::string once = json::to_json(*m);
  EXPECT_EQ(
      once,
      R"({"id":"m1","entity_id":"e1","title":"Ship","summary":"","status":"planned","priority":"medium",)"
      R"("goal":"","created_at":"2025-01-01T00:00:00+00:00","updated_at":"2025-01-01T00:00:00+00:00",)"
      R"("canonical_notes":[]})");
  EXPECT_EQ(json::to_json(json::from_json<Mission>(once).value()), once);
}

TEST(MissionRecord, ReadingRules) {
  struct Case {
    std::string extra;  // members added before the closing brace (or a replacement marker)
    bool ok;
    std::string expect;  // error fragment, or a fragment of the written form
  };
  // Null is accepted for the optional members and then left out, but refused where a default
  // exists, as for canonical_notes and maxIterations: those may be missing, not null. Expected
  // fragments that end in braces also prove that nothing is written after them. 4294967296 is
  // 2^32, one more than a 32-bit unsigned count holds.
  const Case cases[] = {
      {R"(,"owner":null,"workspace_id":"w","review_cadence_hours":null)", true, R"("canonical_notes":[]})"},
      {R"(,"canonical_notes":null)", false, "canonical_notes: invalid type: null"},
      {R"(,"review_cadence_hours":0)", true, R"("review_cadence_hours":0)"},
      {R"(,"review_cadence_hours":-1)", false, "review_cadence_hours: invalid value"},
      {R"(,"review_cadence_hours":1.5)", false, "review_cadence_hours: invalid type: floating point"},
      {R"(,"review_cadence_hours":4294967296)", false, "review_cadence_hours: invalid value"},
      {R"(,"title":"Again")", false, "duplicate field `title`"},
      {R"(,"loop_config":{"definition_of_done":"x"})", false,
       "loop_config: missing field `definitionOfDone`"},
      {R"(,"loop_config":{"definitionOfDone":""})", true,
       R"("loop_config":{"definitionOfDone":"","maxIterations":5}})"},
      {R"(,"loop_config":{"definitionOfDone":"d","maxIterations":null})", false,
       "loop_config.maxIterations: invalid type: null"},
      {R"(,"loop_config":{"definitionOfDone":"d","maxIterations":5.0})", false, "loop_config.maxIterations"},
      {R"(,"loop_config":{"definitionOfDone":"d","definitionOfDone":"e"})", false, "duplicate field"},
      {R"(,"loop_config":{"definitionOfDone":"d","budgetUsd":null,"criticDirectorId":null})", true,
       R"("loop_config":{"definitionOfDone":"d","maxIterations":5}})"},
      {R"(,"loop_state":{})", true, R"("loop_state":{"iteration":0,"costUsd":0.0}})"},
      {R"(,"loop_state":{"costUsd":2,"lastVerdict":"ok"})", true,
       R"("loop_state":{"iteration":0,"costUsd":2.0,"lastVerdict":"ok"}})"},
  };
  for (const auto& c : cases) {
    std::string text = kRequired;
    // Inserts before the closing brace, which is why each extra starts with a comma.
    text.insert(text.size() - 1, c.extra);
    auto m = json::from_json<Mission>(text);
    ASSERT_EQ(bool(m), c.ok) << c.extra << (m ? "" : " -> " + m.error().message());
    const std::string seen = m ? json::to_json(*m) : m.error().message();
    EXPECT_NE(seen.find(c.expect), std::string::npos) << c.extra << "\n  -> " << seen;
  }
  std::string backlog = kRequired;
  backlog.replace(backlog.find("planned"), 7, "backlog");
  auto refused = json::from_json<Mission>(backlog);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("status: unknown variant `backlog`"), std::string::npos);

  // An empty summary or goal is fine, as the base record shows, but a missing one is an error:
  // these members have no default.
  for (const char* key : {"summary", "goal", "priority", "updated_at"}) {
    Json v = Json::parse(kRequired);
    v.erase(key);
    auto m = json::from_json_value<Mission>(v);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find(std::string("missing field `") + key + "`"), std::string::npos);
  }
}

TEST(MissionRecord, LoopCostAndCap) {
  Mission m = json::from_json<Mission>(kRequired).value();
  EXPECT_FALSE(accrue_loop_cost(m, 1.0)) << "not a loop mission";
  m.loop_config = MissionLoopConfig{"done", 5, std::nullopt, std::nullopt};
  // A zero or negative cost is refused and must not create loop_state as a side effect.
  EXPECT_FALSE(accrue_loop_cost(m, 0));
  EXPECT_FALSE(accrue_loop_cost(m, -2));
  EXPECT_FALSE(m.loop_state);
  // The first accepted cost creates the state with iteration 0; later ones add to costUsd and
  // leave lastVerdict alone.
  EXPECT_TRUE(accrue_loop_cost(m, 0.5));
  EXPECT_EQ(m.loop_state, (MissionLoopState{0, 0.5, std::nullopt, std::nullopt}));
  m.loop_state->lastVerdict = "kept";
  accrue_loop_cost(m, 0.25);
  // 0.5 + 0.25 is exact in binary floating point, so plain equality holds here.
  EXPECT_EQ(m.loop_state->costUsd, 0.75);
  EXPECT_EQ(m.loop_state->lastVerdict, "kept");

  // The count is clamped to 1 through 25: 0 becomes 1, 100 becomes 25, and both 1 and 25 stay.
  const std::pair<uint32_t, uint32_t> caps[] = {{0, 1}, {1, 1}, {25, 25}, {100, 25}};
  for (auto [given, effective] : caps) {
    EXPECT_EQ(effective_max_iterations(MissionLoopConfig{"d", given, {}, {}}), effective);
  }
}

}  // namespace
}  // namespace qv::gateway
