#include "llm/provider.hpp"

#include <gtest/gtest.h>

#include "testing/run_coro.hpp"

namespace qv::llm {
namespace {

TEST(ToolDefinitionsFromJson, TakesStringsOnlyAndCopiesParameters) {
  const std::vector<Json> listed = {
      Json::parse(R"({"name":"shell","description":"Run","parameters":{"type":"object","required":["command"]}})"),
      Json::parse(R"({"name":7,"description":null})"),
      Json::parse(R"({"parameters":[1,2]})"),
      Json::parse(R"("not an object")"),
  };
  auto defs = tool_definitions_from_json(listed);
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0], (ToolDefinition{"shell", "Run", listed[0]["parameters"]}));
  EXPECT_EQ(defs[1], (ToolDefinition{"", "", Json()}));
  EXPECT_TRUE(defs[1].parameters.is_null());
  EXPECT_EQ(defs[2], (ToolDefinition{"", "", Json::parse("[1,2]")}));
  EXPECT_EQ(defs[3], (ToolDefinition{"", "", Json()}));
  EXPECT_TRUE(tool_definitions_from_json({}).empty());
}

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
