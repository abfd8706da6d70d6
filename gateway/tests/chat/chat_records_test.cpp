// The chat request as clients post it and the response as the dashboard reads it.
#include <gtest/gtest.h>

#include "gateway/src/chat/chat_records.hpp"

namespace qv::gateway::chat {
namespace {

TEST(ChatRecords, RequestReadsLenientlyAndRefusesWrongShapes) {
  // Only message is required here. The other fields keep their defaults, so the result must equal
  // a default request with nothing but message set.
  auto only = json::decode<CaptureChatRequest>(R"({"message":"hi"})");
  ASSERT_TRUE(only);
  CaptureChatRequest expected;
  expected.message = "hi";
  EXPECT_EQ(*only, expected);

  // The extra key entityId2 and the bare numbers under attachments must not stop the decode.
  auto full = json::decode<CaptureChatRequest>(
      R"({"message":"m","entityId":"e1","scope":"entity","timezoneOffsetMinutes":-300,"workspaceContext":"workspace:w",)"
      R"("history":[{"role":"user","content":"a"}],"sessionId":"","attachments":[1,2],"entityId2":null})");
  ASSERT_TRUE(full) << full.error().render();
  EXPECT_EQ(full->timezone_offset_minutes, -300);
  // An empty sessionId stays present as an empty string, unlike the null one below, which reads as
  // absent.
  EXPECT_EQ(full->session_id, "");
  ASSERT_EQ(full->history.size(), 1u);
  EXPECT_EQ(full->history[0], (CaptureChatMessage{"user", "a"}));

  auto nulls = json::decode<CaptureChatRequest>(R"({"message":"m","entityId":null,"sessionId":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->entity_id);
  EXPECT_FALSE(nulls->session_id);

  struct Refused {
    const char* body;
    const char* names;  // part of the reader's message
  };
  // Each row breaks one rule, and the error must name the key at fault. History may not be null,
  // although entityId may. 60.0 and 1e2 are refused even though both are whole in value, because
  // the offset must be written as an integer, and 2147483648 is one above the largest 32-bit
  // signed value. A repeated key is an error rather than the last one winning.
  for (const Refused& c : {
           Refused{R"({"history":[]})", "message"},
           Refused{R"({"message":"m","history":null})", "history"},
           Refused{R"({"message":"m","history":{}})", "history"},
           Refused{R"({"message":"m","history":[{"role":"user"}]})", "content"},
           Refused{R"({"message":"m","timezoneOffsetMinutes":"60"})", "timezoneOffsetMinutes"},
           Refused{R"({"message":"m","timezoneOffsetMinutes":60.0})", "timezoneOffsetMinutes"},
           Refused{R"({"message":"m","timezoneOffsetMinutes":1e2})", "timezoneOffsetMinutes"},
           Refused{R"({"message":"m","timezoneOffsetMinutes":2147483648})", "timezoneOffsetMinutes"},
           Refused{R"({"message":"m","message":"again"})", "message"},
       }) {
    auto r = json::decode<CaptureChatRequest>(c.body);
    // Stops the test here on an unexpected success, since the next check reads the error.
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().render().find(c.names), std::string::npos) << c.body << ": " << r.error().render();
  }
}

TEST(ChatRecords, ResponseWritesItsKeysInOrderWithNullsWhereAbsent) {
  CaptureChatResponse bare;
  bare.message = "hello";
  bare.analysis.intent = "chat";
  bare.analysis.confidence = 1.0f;
  // The whole text is compared, so key order counts. An absent entityContext or readinessNote is
  // written as null, while an absent sessionId or routing leaves no key at all.
  EXPECT_EQ(
      json::to_json(bare),
      R"({"message":"hello","analysis":{"intent":"chat","confidence":1.0,"entityContext":null,"keyPoints":[],)"
      R"("readinessNote":null},"actions":[],"suggestions":[],"needsFollowup":false})");

  CaptureChatResponse full = bare;
  // Must come out as 0.9; widening the float to double before printing would give
  // 0.8999999761581421.
  full.analysis.confidence = 0.9f;
  full.analysis.entity_context = "Acme";
  full.analysis.readiness_note = "Entity readiness: basic setup (40%)";
  full.actions = {ChatAction{"create_task", "Created task", std::nullopt, "completed"},
                  ChatAction{"create_workspace", "Made w2", "w2", "completed"}};
  full.session_id = "s1";
  full.routing = ChatRouting{};
  // With only the outcome set, routing writes that single key and leaves out its absent fields,
  // whereas an action writes an absent resultId as null.
  full.routing->outcome = "suggest";
  EXPECT_EQ(
      json::to_json(full),
      R"({"message":"hello","analysis":{"intent":"chat","confidence":0.9,"entityContext":"Acme","keyPoints":[],)"
      R"j("readinessNote":"Entity readiness: basic setup (40%)"},"actions":[{"actionType":"create_task",)j"
      R"("description":"Created task","resultId":null,"status":"completed"},{"actionType":"create_workspace",)"
      R"("description":"Made w2","resultId":"w2","status":"completed"}],"suggestions":[],"needsFollowup":false,)"
      R"("sessionId":"s1","routing":{"outcome":"suggest"}})");

  ChatRouting routing{"auto_filed", "e2", "Beta", "cap-1", "Mentions beta"};
  EXPECT_EQ(
      json::to_json(routing),
      R"({"outcome":"auto_filed","entityId":"e2","entityName":"Beta","undoToken":"cap-1","reason":"Mentions beta"})");

  ChatAnalysis odd;
  odd.intent = "x";
  // JSON has no number for NaN, so the writer must put null to keep the text parsable.
  odd.confidence = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(json::to_json(odd).find(R"("confidence":null)"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway::chat
