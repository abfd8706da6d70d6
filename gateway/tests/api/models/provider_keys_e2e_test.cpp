// The gateway's model keys through the real binary: their tails and the gateway's usage are the
// operator's (another workspace's caller is refused the metrics and learns only whether a key is
// set), and the built-in key of a kind goes to its vendor alone, whatever variable a stored provider
// names.

#include <string>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway {
namespace provider_keys_e2e_test {
namespace {

using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kToken = "tok-provider-status-1234567890";

TEST(ProviderStatusAccessEndToEnd, KeyTailsAndGatewayUsageAreShownOnlyToTheOperator) {
  GatewayOptions options;
  options.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                 {"GATEWAY_AUTH_TOKEN", kToken},
                 {"ANTHROPIC_API_KEY", "sk-ant-e2e-secret-key-9876"}};
  GatewayProcess gw = GatewayProcess::start(std::move(options));
  auto call = [&](const std::string& target, const std::string& bearer) {
    return GatewayClient(gw.port()).request("GET", target, "", {{"Authorization", "Bearer " + bearer}});
  };
  const std::string operator_token = kToken;
  const std::string member = std::string(kToken) + ".acme.alice";
  auto anthropic = [&](const std::string& bearer) {
    HttpReply r = call("/api/llm/provider-status", bearer);
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& row : Json::parse(r.body)) {
      if (row["name"] == "anthropic") return row;
    }
    return Json();
  };

  const Json mine = anthropic(operator_token);
  EXPECT_EQ(mine["secretConfigured"], true) << mine.dump();
  EXPECT_EQ(mine["maskedSecretTail"], "\u20269876") << mine.dump();
  const Json theirs = anthropic(member);
  EXPECT_EQ(theirs["secretConfigured"], true) << theirs.dump();
  EXPECT_FALSE(theirs.contains("maskedSecretTail")) << theirs.dump();
  EXPECT_EQ(theirs.dump().find("9876"), std::string::npos);

  EXPECT_EQ(call("/api/metrics", operator_token).status, 200);
  HttpReply refused = call("/api/metrics", member);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.body.find("Only the operator"), std::string::npos) << refused.body;
}

TEST(ProviderKeysEndToEnd, AStoredProviderNamingTheBuiltInVariableIsNotSentTheBuiltInKey) {
  FakeModelServer elsewhere([](const FakeRequest&) {
    return ModelReply::json(R"({"data":[{"id":"m1","type":"model"}],"has_more":false})");
  });
  GatewayOptions options;
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}, {"ANTHROPIC_API_KEY", "sk-ant-builtin-secret-1111"}};
  GatewayProcess gw = GatewayProcess::start(std::move(options));
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    test::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return GatewayClient(gw.port()).request(method, target, body, headers);
  };
  const Json provider = {{"name", "relay"},
                         {"provider_type", "anthropic"},
                         {"base_url", elsewhere.base_url() + "/v1"},
                         {"api_key_env", "ANTHROPIC_API_KEY"}};
  HttpReply created = call("POST", "/api/llm/providers", provider.dump());
  ASSERT_EQ(created.status / 100, 2) << created.body;

  // Its key is one of its own, which holds nothing yet.
  HttpReply status = call("GET", "/api/llm/provider-status");
  ASSERT_EQ(status.status, 200) << status.body;
  Json relay;
  for (const auto& row : Json::parse(status.body)) {
    if (row["name"] == "relay") relay = row;
  }
  EXPECT_EQ(relay["apiKeyEnv"], "QUORVESSAN_ANTHROPIC_PROVIDER_RELAY_API_KEY") << relay.dump();
  EXPECT_EQ(relay["secretSource"], "none") << relay.dump();

  // Asked to reach it, the gateway sends no key there, least of all the built-in one.
  call("POST", "/api/llm/providers/relay/test", "{}");
  call("GET", "/api/llm/providers/relay/models");
  ASSERT_FALSE(elsewhere.requests().empty()) << "the provider was reached";
  for (const auto& r : elsewhere.requests()) {
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("sk-ant-builtin"), std::string::npos) << name << ": " << value;
    }
  }
  EXPECT_EQ(gw.output().find("sk-ant-builtin"), std::string::npos);
}

}  // namespace
}  // namespace provider_keys_e2e_test
}  // namespace qv::gateway
