// The gateway's usage and the tails of its model keys are the operator's, through the real binary:
// another workspace's caller is refused the metrics and learns only whether a key is set.

#include <string>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway {
namespace provider_status_access_e2e_test {
namespace {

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

}  // namespace
}  // namespace provider_status_access_e2e_test
}  // namespace qv::gateway
