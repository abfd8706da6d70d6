// Reading the chat tools' argument records: the messages the model sees when its arguments do not
// fit, and what each absent or null value becomes.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/chat/tool_arg_records.hpp"
#include "gateway/src/chat/tool_args.hpp"

namespace qv::gateway::chat {
namespace {

struct FailureCase {
  const char* what;
  std::string arguments;
  std::string message;
};

template <class R>
std::string failure(const std::string& arguments) {
  auto read = read_tool_args<R>(Json::parse(arguments));
  if (read) return "<read>";
  return read.error().message();
}

TEST(ChatToolArgs, CreateTaskFailuresNameTheFieldOrTheType) {
  const FailureCase cases[] = {
      {"empty object", "{}", "missing field `title`"},
      {"number title", R"({"title":42})", "invalid type: integer `42`, expected a string"},
      {"other letter case", R"({"Title":"x"})", "missing field `title`"},
      {"null", "null", "invalid type: null, expected struct CreateTaskArgs"},
      {"string", R"("do it")", "invalid type: string \"do it\", expected struct CreateTaskArgs"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct CreateTaskArgs"},
      {"short array", R"(["x"])", "invalid length 1, expected struct CreateTaskArgs with 4 elements"},
      {"long array", R"(["x",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {"first bad member wins", R"({"dept":1,"priority":true})",
       "invalid type: integer `1`, expected a string"},
      {"null required", R"({"title":null})", "invalid type: null, expected a string"},
      {"object member", R"({"title":{}})", "invalid type: map, expected a string"},
      {"array member", R"({"title":[]})", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<CreateTaskArgs>(c.arguments), c.message) << c.what;
}

TEST(ChatToolArgs, NumbersAreCheckedForTypeAndWidth) {
  const FailureCase cases[] = {
      {"fraction for u32", R"({"title":"t","goal":"g","max_iterations":10.0})",
       "invalid type: floating point `10.0`, expected u32"},
      {"negative u32", R"({"title":"t","goal":"g","max_iterations":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"past 32 bits", R"({"title":"t","goal":"g","max_iterations":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"budget as text", R"({"title":"t","goal":"g","budget_usd":"5"})",
       "invalid type: string \"5\", expected f64"},
      {"title before goal", R"({"entity_id":"e"})", "missing field `title`"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<CreateMissionArgs>(c.arguments), c.message) << c.what;
  EXPECT_EQ(failure<CreateReminderArgs>(R"({"what":"w","in_minutes":"30"})"),
            "invalid type: string \"30\", expected f64");
}

TEST(ChatToolArgs, ReadsValuesNullsAndUnknownKeys) {
  auto task = read_tool_args<CreateTaskArgs>(Json::parse(R"({"title":"Ship","priority":null,"colour":7})"));
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->title, "Ship");
  EXPECT_FALSE(task->priority);
  EXPECT_FALSE(task->content);

  auto positional = read_tool_args<CreateTaskArgs>(Json::parse(R"(["Ship",null,null,null])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->title, "Ship");

  for (const char* minutes : {"30", "30.5"}) {
    auto reminder = read_tool_args<CreateReminderArgs>(
        Json::parse(std::string(R"({"what":"w","in_minutes":)") + minutes + "}"));
    ASSERT_TRUE(reminder) << minutes;
    EXPECT_DOUBLE_EQ(*reminder->in_minutes, std::stod(minutes));
  }

  auto mission = read_tool_args<CreateMissionArgs>(
      Json::parse(R"({"title":"t","goal":"g","max_iterations":4294967295})"));
  ASSERT_TRUE(mission);
  EXPECT_EQ(*mission->max_iterations, 4294967295u);

  // All-optional records take a short array, leaving the rest absent.
  auto entity = read_tool_args<UpdateEntityArgs>(Json::array({"e1"}));
  ASSERT_TRUE(entity);
  EXPECT_EQ(*entity->entity_id, "e1");
  EXPECT_FALSE(entity->goals);
  EXPECT_TRUE(read_tool_args<UpdateEntityArgs>(Json::array()));

  EXPECT_EQ(failure<CreateWorkspaceArgs>("null"), "invalid type: null, expected struct CreateWorkspaceArgs");
}

TEST(ChatToolArgs, CountsReadOnlyUnsignedIntegers) {
  Json good = 25;
  auto text = json::to_text(good);
  json::JsonReader r(text);
  ToolCount c;
  ASSERT_TRUE(json::read(r, c));
  EXPECT_EQ(c.value, 25u);
  for (const char* bad : {"-1", "2.5", "\"3\"", "null"}) {
    json::JsonReader br(bad);
    ToolCount out;
    EXPECT_FALSE(json::read(br, out)) << bad;
    EXPECT_NE(br.error().message.find("usize"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace qv::gateway::chat
