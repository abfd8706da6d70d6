/*
 * Checks how raw captures are read and written. Each test wraps the same required members in
 * braces and appends what it needs, so a case differs from a valid record in one respect. Covered
 * are defaults, free-form metadata, the accepted spellings of a status, and missing or repeated
 * keys.
 */
#include <gtest/gtest.h>

#include "gateway/src/state/raw_capture.hpp"

namespace qv::gateway {
namespace state_raw_capture_test {

// Has no braces and no trailing comma, so whatever is appended must start with a comma.
const std::string kRequired =
    R"("id":"c1","workspace_id":"default","source":"chat","raw_text":"hello","created_at":"c","updated_at":"u")";

// A missing status reads as raw. The null summary is left out of the output, the empty provider is
// kept, and missing metadata is written as null.
TEST(RawCapture, DefaultsAndWrittenForm) {
  auto c = json::from_json<RawCapture>("{" + kRequired + R"(,"summary":null,"provider":""})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->status, RawCaptureStatus::Raw);
  EXPECT_TRUE(c->metadata.is_null());
  EXPECT_EQ(
      json::to_json(*c),
      R"({"id":"c1","workspace_id":"default","source":"chat","provider":"","raw_text":"hello","status":"raw",)"
      R"("metadata":null,"created_at":"c","updated_at":"u"})");
}

// The keys are deliberately not alphabetical: a container that sorts them would write a, m, z and
// fail.
TEST(RawCapture, MetadataKeepsItsOrder) {
  auto c = json::from_json<RawCapture>("{" + kRequired + R"(,"metadata":{"z":1,"a":[2],"m":"x"}})");
  ASSERT_TRUE(c);
  EXPECT_NE(json::to_json(*c).find(R"("metadata":{"z":1,"a":[2],"m":"x"})"), std::string::npos);
}

TEST(RawCapture, StatusForms) {
  struct Case {
    const char* status;
    const char* error;
    RawCaptureStatus expect;
  };
  // A status may be a string or an object with that name as its key and null as its value. In the
  // refused rows the last column is not looked at.
  const Case cases[] = {
      {R"("promoted_to_task")", "", RawCaptureStatus::PromotedToTask},
      {R"({"dismissed":null})", "", RawCaptureStatus::Dismissed},
      {R"({"dismissed":1})", "invalid type", RawCaptureStatus::Raw},
      {R"("Raw")",
       "unknown variant `Raw`, expected one of `raw`, `dismissed`, `promoted_to_task`, `promoted_to_memory`, "
       "`narrative_updated`",
       RawCaptureStatus::Raw},
      {R"("promoted-to-task")", "unknown variant", RawCaptureStatus::Raw},
      {"null", "invalid type", RawCaptureStatus::Raw},
  };
  for (const auto& c : cases) {
    // The status goes in as raw JSON, so the table entries carry their own quotes.
    auto r = json::from_json<RawCapture>("{" + kRequired + R"(,"status":)" + c.status + "}");
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.status << ": " << r.error().message();
      EXPECT_EQ(r->status, c.expect);
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(RawCapture, MissingAndDuplicateKeys) {
  auto empty = json::from_json<RawCapture>("{}");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("missing field `id`"), std::string::npos);
  // Repeating a key is refused even when both values are equal.
  auto dup = json::from_json<RawCapture>("{" + kRequired + R"(,"source":"chat"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate field `source`"), std::string::npos);
}

}  // namespace state_raw_capture_test
}  // namespace qv::gateway
