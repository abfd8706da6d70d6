/*
 * Checks how approval requests are written to JSON and what is accepted when they are read back.
 * The written forms are compared as whole strings, which fixes key order as well as content, and a
 * filled request must survive the round trip unchanged. The reading rules run from a table in
 * which an empty error text marks the row that must succeed.
 */
#include <gtest/gtest.h>

#include "gateway/src/state/approval.hpp"

namespace qv::gateway {
namespace {

TEST(ApprovalRequest, WrittenForms) {
  // Initialised by position, so reordering the struct's fields would break this. The four nullopt
  // values are connectionId, taskId, detail and createdBy.
  ApprovalRequest a{"ap1",        "t0",         "t0",        "e1",
                    std::nullopt, std::nullopt, "send mail", ApprovalStatus::Pending,
                    std::nullopt, std::nullopt};
  EXPECT_EQ(
      json::to_json(a),
      R"({"id":"ap1","createdAt":"t0","updatedAt":"t0","entityId":"e1","action":"send mail","status":"pending"})");
  a.connectionId = "c";
  a.taskId = "t";
  // An empty string is a value and is written as `""`; only an unset optional is left out.
  a.detail = "";
  a.createdBy = "me";
  a.status = ApprovalStatus::Expired;
  EXPECT_EQ(
      json::to_json(a),
      R"({"id":"ap1","createdAt":"t0","updatedAt":"t0","entityId":"e1","connectionId":"c","taskId":"t",)"
      R"("action":"send mail","status":"expired","detail":"","createdBy":"me"})");
  auto back = json::from_json<ApprovalRequest>(json::to_json(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
}

TEST(ApprovalRequest, ReadingRules) {
  // Ends in a comma and lacks updatedAt and status, so that each row can supply or omit them.
  const std::string base = R"("id":"a","createdAt":"t","entityId":"e","action":"x",)";
  struct Case {
    std::string json;
    const char* error;
  };
  // A repeated key is refused even with the same value. In the last row the status is given as an
  // object whose single key is the variant, which reads like the plain string.
  const Case cases[] = {
      {"{" + base + R"("status":"pending"})", "missing field `updatedAt`"},
      {"{" + base + R"("updatedAt":"t","status":"Approved"})",
       "unknown variant `Approved`, expected one of `pending`, `approved`, `rejected`, `expired`"},
      {"{" + base + R"("updatedAt":"t","status":" approved"})", "unknown variant"},
      {"{" + base + R"("updatedAt":"t","status":"pending","action":"x"})", "duplicate field `action`"},
      {"{" + base + R"("updatedAt":"t","status":{"approved":null},"connectionId":null,"note":1})", ""},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<ApprovalRequest>(c.json);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, ApprovalStatus::Approved);
      EXPECT_FALSE(r->connectionId);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  // The enumerator's own spelling is capitalised, unlike the `approved` used in JSON, so the two
  // must not be interchanged.
  EXPECT_EQ(json::enumerator_name(ApprovalStatus::Approved), "Approved");
}

}  // namespace
}  // namespace qv::gateway
