// The records of capture interpretation on the wire: what reads, what is refused and why, and the
// answer written with every key.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/capture/interpretation_records.hpp"

namespace qv::gateway::capture {
namespace {

// Decoding starts from a plain request that later bodies are compared with, so a change in what is
// ignored or defaulted shows up as an inequality. Accepted bodies come first, then refused ones
// with the part of the error that identifies the cause.
TEST(InterpretRecords, RequestReadsAndRefuses) {
  auto plain = json::decode<CaptureInterpretRequest>(R"({"text":"buy milk"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (CaptureInterpretRequest{"buy milk", {}, {}, {}}));
  // An explicit null leaves the optional id unset, and an unknown key is skipped with its whole
  // nested value, so the result equals the plain request.
  auto extra =
      json::decode<CaptureInterpretRequest>(R"({"text":"buy milk","entityId":null,"extra":[1,{"a":2}]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, *plain);
  // Blank text passes the reader untrimmed, and an empty action stays a present empty string,
  // distinct from an absent one.
  auto spaces = json::decode<CaptureInterpretRequest>(R"({"text":"   ","requestedAction":""})");
  ASSERT_TRUE(spaces);
  EXPECT_EQ(spaces->requested_action, "");
  // An array is read by position: null leaves the second field unset, "ctx" lands in the third,
  // and the missing fourth stays unset. The empty array below is refused because the first field,
  // the text, is required.
  auto array = json::decode<CaptureInterpretRequest>(R"(["t", null, "ctx"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (CaptureInterpretRequest{"t", {}, "ctx", {}}));

  struct Refusal {
    std::string body;
    std::string message;  // a part of the reader's description
  };
  const std::vector<Refusal> refusals = {
      {"{}", "missing field `text`"},
      {R"({"text":null})", "invalid type: null"},
      {R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"text":1})", "invalid type: integer"},
      {R"({"text":"a"} x)", "trailing characters"},
      {"[]", "invalid length 0, expected struct CaptureInterpretRequest with 4 elements"},
      {R"("text")", "struct CaptureInterpretRequest"},
  };
  // The body is streamed into the messages because the loop shares its assertions between rows.
  // ASSERT_FALSE also has to precede error(), which exists just for a failed decode.
  for (const auto& r : refusals) {
    auto decoded = json::decode<CaptureInterpretRequest>(r.body);
    ASSERT_FALSE(decoded) << r.body;
    EXPECT_NE(decoded.error().render().find(r.message), std::string::npos)
        << r.body << ": " << decoded.error().render();
  }
}

TEST(InterpretRecords, ModelAnswerDefaultsEveryKey) {
  auto empty = json::decode<LlmCaptureRaw>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LlmCaptureRaw{});
  // The unknown key `priority` is dropped inside the nested draft too. In the expected draft the
  // title is the fifth of seven fields, so reordering CaptureDraft breaks this positional
  // initializer.
  auto task =
      json::decode<LlmCaptureRaw>(R"({"intent":"create_task","draft":{"taskTitle":"x","priority":"high"}})");
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->draft);
  EXPECT_EQ(*task->draft, (CaptureDraft{{}, {}, {}, {}, "x", {}, {}}));
  // Missing keys take defaults, yet a null intent or candidate list is refused, as is a single
  // wrong element in the list. The optional draft and entity match below do accept null.
  for (const char* bad : {R"({"confidence":"0.9"})", R"({"intent":null})", R"({"candidateEntityIds":null})",
                          R"({"candidateEntityIds":["a",1]})", R"({"draft":{"taskTitle":3}})",
                          R"({"intent":"a","intent":"b"})"}) {
    EXPECT_FALSE(json::decode<LlmCaptureRaw>(bad)) << bad;
  }
  auto null_draft = json::decode<LlmCaptureRaw>(R"({"draft":null,"entityMatch":null})");
  ASSERT_TRUE(null_draft);
  EXPECT_FALSE(null_draft->draft);
}

// Unset draft fields are written as null while the empty chat message is written as "", so a
// client can tell them apart. The whole string is compared, which pins key order and the decimal
// in 1.0 as well.
TEST(InterpretRecords, ResponseWritesEveryKeyInOrder) {
  CaptureInterpretResponse r;
  r.intent = CaptureIntent::CreateEntityAndSpace;
  r.confidence = 1.0;
  r.entity_match = "e1";
  r.candidate_entity_ids = {"e1", "e2"};
  r.draft.entity_name = "Bakery";
  r.draft.chat_message = "";
  EXPECT_EQ(
      json::to_json(r),
      R"({"intent":"create_entity_and_space","confidence":1.0,"entityMatch":"e1","candidateEntityIds":["e1","e2"],)"
      R"("clarifyingQuestion":null,"draft":{"entityName":"Bakery","entityType":null,"entitySummary":null,)"
      R"("spaceName":null,"taskTitle":null,"taskBody":null,"chatMessage":""}})");
}

}  // namespace
}  // namespace qv::gateway::capture
