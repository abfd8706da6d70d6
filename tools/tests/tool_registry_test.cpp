/*
 * Checks that the registry finds tools by exact name and lists them in registration order, and
 * that a policy refusal has one fixed JSON text. FixedTool puts its reply into both its
 * description and its output, so a test can tell which of two tools with the same name it was
 * given. The definitions are followed from the tools through the registry's JSON objects to the
 * typed list a model request carries.
 */
#include "tools/tool.hpp"

#include <gtest/gtest.h>

#include "testing/run_coro.hpp"

namespace qv::tools {
namespace {

// A tool whose name, description and reply are fixed at construction.
class FixedTool : public Tool {
 public:
  FixedTool(std::string name, std::string reply) : name_(std::move(name)), reply_(std::move(reply)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "answers " + reply_; }
  Json parameters_schema() const override {
    return Json::parse(R"({"type":"object","properties":{"x":{"type":"string"}}})");
  }
  boost::asio::awaitable<Result<ToolResult>> execute(Json) const override {
    co_return ToolResult{"", reply_, false};
  }

 private:
  std::string name_;
  std::string reply_;
};

TEST(ToolRegistry, EmptyRegistryListsAndFindsNothing) {
  ToolRegistry reg;
  EXPECT_TRUE(reg.list_definitions().empty());
  EXPECT_EQ(reg.get(""), nullptr);
  EXPECT_EQ(reg.get("shell"), nullptr);
}

TEST(ToolRegistry, LooksUpExactNamesFirstRegisteredWins) {
  ToolRegistry reg;
  reg.register_tool(std::make_unique<FixedTool>("shell", "first"));
  reg.register_tool(std::make_unique<FixedTool>("http", "web"));
  // The registry holds both "shell" tools, but `get` stops at the first match, so the call below
  // must answer "first" and not "second".
  reg.register_tool(std::make_unique<FixedTool>("shell", "second"));

  const Tool* shell = reg.get("shell");
  ASSERT_NE(shell, nullptr);
  auto out = qv::test::run_coro(shell->execute(Json::object()));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "first");

  // Near misses in case, in surrounding blanks, in length and in a trailing newline: the lookup
  // neither trims nor folds case.
  for (const char* miss : {"Shell", "SHELL", " shell", "shell ", "shel", "shell\n"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(reg.get(miss), nullptr);
  }
}

TEST(ToolRegistry, DefinitionsKeepRegistrationOrderAndKeyOrder) {
  ToolRegistry reg;
  reg.register_tool(std::make_unique<FixedTool>("zeta", "z"));
  reg.register_tool(std::make_unique<FixedTool>("alpha", "a"));
  reg.register_tool(std::make_unique<FixedTool>("zeta", "z2"));
  auto defs = reg.list_definitions();
  ASSERT_EQ(defs.size(), 3u);
  // Comparing the dumped text, not single members, also fixes the order of the keys.
  EXPECT_EQ(
      defs[0].dump(),
      R"({"name":"zeta","description":"answers z","parameters":{"type":"object","properties":{"x":{"type":"string"}}}})");
  EXPECT_EQ(defs[1]["name"], "alpha");
  // Duplicates are listed, each with its own description.
  EXPECT_EQ(defs[2]["description"], "answers z2");

  // The definitions a model request carries follow the same order.
  auto model_defs = llm::tool_definitions_from_json(defs);
  ASSERT_EQ(model_defs.size(), 3u);
  EXPECT_EQ(model_defs[1].name, "alpha");
  EXPECT_EQ(model_defs[1].parameters, defs[1]["parameters"]);
}

TEST(ToolDefinitions, PlainToolListGivesOneDefinitionPerToolInOrder) {
  std::vector<std::unique_ptr<Tool>> list;
  list.push_back(std::make_unique<FixedTool>("b", "1"));
  list.push_back(std::make_unique<FixedTool>("a", "2"));
  // This overload of the idea needs no registry: position alone links each definition to its tool.
  auto defs = tool_definitions(list);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "b");
  EXPECT_EQ(defs[1].description, "answers 2");
  EXPECT_EQ(defs[1].parameters["type"], "object");
}

TEST(PolicyDenied, IsCompactJsonWithTypeCodeMessageInOrder) {
  // The quotes around rm must come out escaped, otherwise `output` could not be parsed again
  // below.
  auto r = policy_denied("SHELL_NEEDS_HUMAN_APPROVAL", "command \"rm\" needs a person's approval");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.tool_call_id.empty());
  EXPECT_EQ(
      r.output,
      R"({"type":"policy_denied","code":"SHELL_NEEDS_HUMAN_APPROVAL","message":"command \"rm\" needs a person's approval"})");
  auto parsed = Json::parse(r.output);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.size(), 3u);
  // Callers recognise an action a person may allow by this text alone, so it has to appear
  // unaltered in the output.
  EXPECT_NE(r.output.find("NEEDS_HUMAN_APPROVAL"), std::string::npos);
}

}  // namespace
}  // namespace qv::tools
