/*
 * Checks the JSON rules of directors, their lessons and their state: which fields may be missing,
 * what they default to, which number ranges hold and how the result is written. Reading and
 * writing are tested together where a default has to show up in the output. Records are also read
 * from arrays, where position replaces the key.
 */
#include <gtest/gtest.h>

#include "gateway/src/state/director.hpp"

namespace qv::gateway {
namespace {

TEST(Director, MinimalRowTakesDefaultsAndWritesOnlyPresentOptionals) {
  auto d = json::from_json<Director>(R"({"id":"directors:ops","slug":"ops","name":"Ops"})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->is_active);
  EXPECT_EQ(d->version, 0u);
  EXPECT_TRUE(d->tool_allowlist.empty() && d->rules_per_entity.empty());
  EXPECT_FALSE(d->temperature);
  // Defaults are written out even when empty or zero, while unset optionals such as temperature
  // are absent.
  EXPECT_EQ(
      json::to_json(*d),
      R"({"id":"directors:ops","slug":"ops","name":"Ops","kind":"","description":"","role":"","scope":"",)"
      R"("prompt":"","tool_allowlist":[],"rules_global":"","rules_per_entity":{},"version":0,"is_active":true,)"
      R"("created_at":"","updated_at":""})");
}

TEST(Director, FieldRules) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The version must be a whole number from 0 to 4294967295, so 4294967296 is refused by one. A
  // default covers a missing key, not a null: `is_active` refuses null, while the optional
  // temperature takes it as unset.
  const Case cases[] = {
      {R"({"id":"a","name":"x"})", "missing field `slug`"},
      {R"({"id":"a","slug":"s","name":"x","is_active":null})", "invalid type"},
      {R"({"id":"a","slug":"s","name":"x","version":-1})", "u32"},
      {R"({"id":"a","slug":"s","name":"x","version":1.5})", "u32"},
      {R"({"id":"a","slug":"s","name":"x","version":4294967296})", "u32"},
      {R"({"id":"a","slug":"s","name":"x","version":4294967295,"is_active":false,"temperature":null})", ""},
      {R"({"id":"a","slug":"s","name":"x","rules_per_entity":{"e1":3}})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Director>(c.json);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_FALSE(r->is_active);
      EXPECT_FALSE(r->temperature);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(Director, TemperatureIsAThirtyTwoBitFloatWrittenShortest) {
  auto d = json::from_json<Director>(R"({"id":"a","slug":"s","name":"x","temperature":0.7})");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->temperature);
  // Compared with 0.7f because the value is held in 32 bits; 0.7 as a double is a different
  // number.
  EXPECT_EQ(*d->temperature, 0.7f);
  // Widened to a double, 0.7f would print as about 0.69999999. The comma in the searched text
  // ensures that no further digits follow the 7.
  EXPECT_NE(json::to_json(*d).find(R"("temperature":0.7,)"), std::string::npos) << json::to_json(*d);
}

TEST(DirectorLesson, SeverityDefaultsToSoftAndEmbeddingIsOptional) {
  EXPECT_EQ(default_severity(), "soft");
  // Left open, ending in a comma, so that each case below can add its own fields and the closing
  // brace.
  auto base = std::string(R"({"id":"l","director_id":"d","scope":"global","lesson":"x","source":"chat",)");
  auto l = json::from_json<DirectorLesson>(base + R"("created_at":"2026-12-15T12:00:00+00:00"})");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->severity, "soft");
  EXPECT_FALSE(l->embedding || l->created_by);
  auto hard =
      json::from_json<DirectorLesson>(base + R"("severity":"hard","embedding":[0.5,1],"created_at":"t"})");
  ASSERT_TRUE(hard);
  EXPECT_EQ(hard->severity, "hard");
  EXPECT_EQ(*hard->embedding, (std::vector<float>{0.5f, 1.0f}));
  // A null severity is an error; the default `soft` stands in only for a missing key.
  EXPECT_FALSE(json::from_json<DirectorLesson>(base + R"("severity":null,"created_at":"t"})"));
  // Drops the trailing comma before closing the object, so the failure comes from the missing
  // field and not from broken JSON.
  auto missing = json::from_json<DirectorLesson>(base.substr(0, base.size() - 1) + "}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `created_at`"), std::string::npos);
}

TEST(DirectorState, ReadsWithEmptyKindsAndNeedsTheSwitch) {
  auto s = json::from_json<DirectorState>(R"({"id":"ops","heartbeatEnabled":true})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->autoTaskKinds.empty());
  EXPECT_EQ(json::to_json(*s), R"({"id":"ops","heartbeatEnabled":true,"autoTaskKinds":[]})");
  // Unlike autoTaskKinds, this field has no default, so leaving it out is an error rather than a
  // silent off.
  auto missing = json::from_json<DirectorState>(R"({"id":"ops"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `heartbeatEnabled`"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway

namespace qv::gateway {
namespace {

// Elements fill the fields in order, here id, slug and name, and the fields after them take their
// defaults.
TEST(DirectorRecords, ArrayForms) {
  auto d = json::from_json<Director>(R"(["d1","ops","Ops"])");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->slug, "ops");
  EXPECT_TRUE(d->is_active);
  // Two elements leave the required name unfilled; the message gives the length found and the full
  // field count, not the minimum of three.
  auto short_d = json::from_json<Director>(R"(["d1","ops"])");
  ASSERT_FALSE(short_d);
  EXPECT_NE(short_d.error().message().find("invalid length 2, expected struct Director with 21 elements"),
            std::string::npos)
      << short_d.error().message();
  auto s = json::from_json<DirectorState>(R"(["ops",true])");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->heartbeatEnabled);
  // The state has three fields, so a fourth element is refused and not ignored.
  EXPECT_FALSE(json::from_json<DirectorState>(R"(["ops",true,[],1])"));
}

}  // namespace
}  // namespace qv::gateway
