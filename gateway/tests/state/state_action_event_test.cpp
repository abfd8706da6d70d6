/*
 * Turns action events into JSON and back, and checks both the exact text written and the errors
 * given on reading. One minimal event serves as the starting point for the written forms and as
 * the good neighbour of a broken event in a list. Error texts are searched for within the message,
 * so wording around them may change without failing a test.
 */
#include <gtest/gtest.h>

#include "gateway/src/state/action_event.hpp"

namespace qv::gateway {
namespace {

// The keys stand in the order in which they are written, so the same text serves as input and as
// expected output. The timestamp `yesterday` shows that this field is carried as plain text and
// not parsed as a date.
const char* kMinimal =
    R"({"id":"a1","timestamp":"yesterday","scopeType":"entity","scopeId":"e1","capability":"fs.read",)"
    R"("executionLevel":"observe","outcome":"approval_required"})";

TEST(ActionEvent, WritesSevenKeysOrTwelveInOrder) {
  auto e = json::from_json<ActionEvent>(kMinimal);
  ASSERT_TRUE(e) << e.error().message();
  // The five optional fields are unset, and unset means left out, not written as null.
  EXPECT_EQ(json::to_json(*e), kMinimal);
  e->reason = "why";
  e->target = "/tmp";
  e->agentId = "ag";
  e->taskId = "t";
  e->entityId = "e1";
  // Each optional has a fixed place among the seven required keys, whatever the order of
  // assignment above.
  EXPECT_EQ(
      json::to_json(*e),
      R"({"id":"a1","timestamp":"yesterday","scopeType":"entity","scopeId":"e1","entityId":"e1","taskId":"t",)"
      R"("agentId":"ag","capability":"fs.read","executionLevel":"observe","target":"/tmp",)"
      R"("outcome":"approval_required","reason":"why"})");
}

TEST(ActionEvent, ReadingRules) {
  struct Case {
    const char* json;
    const char* error;
  };
  // When several fields are missing, the earliest is reported: the second row lacks scopeId and
  // outcome, and the error names scopeId. In the last row the padded capability is trimmed,
  // whereas the padded outcome above is refused; a null optional reads as unset and an unknown key
  // is skipped.
  const Case cases[] = {
      {R"({"id":"a","timestamp":"t","scope_type":"entity","scope_id":"e","capability":"fs.read","execution_level":"observe","outcome":"allowed"})",
       "missing field `scopeType`"},
      {R"({"id":"a","timestamp":"t","scopeType":"entity","capability":"fs.read","executionLevel":"observe"})",
       "missing field `scopeId`"},
      {R"({"id":"a","timestamp":"t","scopeType":"entity","scopeId":"e","capability":"fs.read","executionLevel":"observe","outcome":"Allowed"})",
       "unknown variant `Allowed`, expected one of `allowed`, `denied`, `approval_required`, `failed`"},
      {R"({"id":"a","timestamp":"t","scopeType":"entity","scopeId":"e","capability":"fs.read","executionLevel":"observe","outcome":" allowed"})",
       "unknown variant"},
      {R"({"id":"a","timestamp":"t","scopeType":"entity","scopeId":"e","capability":"fs.nope","executionLevel":"observe","outcome":"allowed"})",
       "unknown capability: fs.nope"},
      {R"({"id":"a","timestamp":"t","scopeType":"entity","scopeId":"e","capability":"fs.read","executionLevel":"observe","outcome":"allowed","reason":"x","reason":"x"})",
       "duplicate field `reason`"},
      {R"({"id":"a","timestamp":"t","scopeType":"entity","scopeId":"e","capability":" fs.read ","executionLevel":"observe","outcome":"denied","entityId":null,"workspaceId":"w"})",
       ""},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<ActionEvent>(c.json);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->entityId);
      EXPECT_EQ(r->capability, CapabilityId::FsRead);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(ActionEvent, OneBadEventFailsTheList) {
  // The faulty event sits between two good ones, so neither a good start nor a good end may rescue
  // the list.
  auto list = std::string("[") + kMinimal +
              R"(,{"id":"b","timestamp":"t","scopeType":"entity","scopeId":"e",)"
              R"("executionLevel":"observe","outcome":"allowed"},)" +
              kMinimal + "]";
  auto r = json::from_json<std::vector<ActionEvent>>(list);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing field `capability`"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway
