/*
 * Checks how tool definitions are read from loosely shaped JSON, that one `ToolList` shared by
 * many requests gives the same bodies as a private list, and how a provider without streaming
 * answers a streaming call. The shared-list test sends the same definitions through the Anthropic,
 * OpenAI and Gemini body writers. The streaming test runs the base class's coroutine to its end
 * and reads the error it returns.
 */
#include "llm/provider.hpp"

#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai_wire.hpp"
#include "testing/run_coro.hpp"

namespace qv::llm {
namespace {

TEST(ToolDefinitionsFromJson, TakesStringsOnlyAndCopiesParameters) {
  const std::vector<Json> listed = {
      Json::parse(
          R"({"name":"shell","description":"Run","parameters":{"type":"object","required":["command"]}})"),
      Json::parse(R"({"name":7,"description":null})"),
      Json::parse(R"({"parameters":[1,2]})"),
      Json::parse(R"("not an object")"),
  };
  auto defs = tool_definitions_from_json(listed);
  // A malformed entry becomes an empty definition and is not dropped, so results keep the
  // positions of the input.
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0], (ToolDefinition{"shell", "Run", listed[0]["parameters"]}));
  EXPECT_EQ(defs[1], (ToolDefinition{"", "", Json()}));
  EXPECT_TRUE(defs[1].parameters.is_null());
  // Parameters are copied whatever their JSON type, so even an array passes through unchanged.
  EXPECT_EQ(defs[2], (ToolDefinition{"", "", Json::parse("[1,2]")}));
  EXPECT_EQ(defs[3], (ToolDefinition{"", "", Json()}));
  EXPECT_TRUE(tool_definitions_from_json({}).empty());
}

// One list offered by many requests keeps what each service's writer made of it: every body is the
// one a list of its own gives, whichever format asked first and however often.
TEST(ToolList, ASharedListWritesEachServicesOwnBody) {
  const std::vector<ToolDefinition> defs = {
      {"weather", "Forecast \"today\"",
       Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})")},
      {"noop", "", Json()}};
  auto request = [](ToolList tools) {
    CompletionRequest req;
    req.model = "m-1";
    req.messages = {{ChatRole::User, "Hi", std::nullopt, std::nullopt}};
    req.tools = std::move(tools);
    req.max_tokens = 64;
    return req;
  };
  const ToolList shared(defs);
  // In the second round each writer meets a shared list that all three have already written from.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(build_anthropic_body(request(shared), false),
              build_anthropic_body(request(ToolList(defs)), false));
    EXPECT_EQ(openai_request_body(request(shared), true), openai_request_body(request(ToolList(defs)), true));
    EXPECT_EQ(build_gemini_body(request(shared)), build_gemini_body(request(ToolList(defs))));
  }
  const std::string openai = openai_request_body(request(shared), false);
  EXPECT_NE(
      openai.find(
          R"("tools":[{"type":"function","function":{"name":"weather","description":"Forecast \"today\"")"),
      std::string::npos)
      << openai;
  // Copies share the list and what was written of it.
  const ToolList copy = shared;
  // Comparing addresses proves that the copy refers to the same definitions; equal contents alone
  // would not.
  EXPECT_EQ(&copy.definitions(), &shared.definitions());
  EXPECT_EQ(copy, defs);
}

// Leaves `stream_complete` to the base class, whose refusal the next test reads.
class PlainProvider : public LlmProvider {
 public:
  boost::asio::awaitable<Result<CompletionResponse>> complete(CompletionRequest) override {
    co_return CompletionResponse{};
  }
  std::string provider_name() const override { return "plain"; }
};

TEST(LlmProvider, StreamingIsRefusedUnlessAProviderOffersIt) {
  PlainProvider p;
  CompletionRequest req;
  req.stream = true;
  auto stream = qv::test::run_coro(p.stream_complete(std::move(req)));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "streaming not implemented for this provider");
}

}  // namespace
}  // namespace qv::llm
