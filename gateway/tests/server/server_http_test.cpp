// The HTTP frame through the real program: a gateway process on an ephemeral loopback port.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway {
namespace server_http_test {

using test::GatewayClient;
using test::GatewayProcess;

constexpr const char* kToken = "tok-http-frame-1234";

class GatewayHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway_ = std::make_unique<GatewayProcess>(
        GatewayProcess::start(test::GatewayOptions{.env = {{"GATEWAY_AUTH_TOKEN", kToken}}}));
  }
  static void TearDownTestSuite() {
    if (gateway_) {
      EXPECT_EQ(gateway_->stop(), 0) << gateway_->output();
    }
    gateway_.reset();
  }
  static std::uint16_t port() { return gateway_->port(); }

  static std::unique_ptr<GatewayProcess> gateway_;
};

std::unique_ptr<GatewayProcess> GatewayHttp::gateway_;

constexpr std::string_view kHealth = R"({"status":"ok","version":"0.1.0","memory_backend":"sqlite"})";

TEST_F(GatewayHttp, HealthAnswersCompactJsonInKeyOrderWithoutCredentials) {
  auto reply = GatewayClient{port()}.get("/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, kHealth);
}

// HEAD and GET share one keep-alive connection: a body sent after the HEAD headers would be read as
// the start of the GET answer and break it.
TEST_F(GatewayHttp, HeadAnswersGetHeadersWithoutBodyOnAKeptAliveConnection) {
  GatewayClient client{port()};
  auto head = client.request("HEAD", "/health");
  auto get = client.get("/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kHealth.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, kHealth);
  EXPECT_EQ(client.connections_opened(), 1);
}

TEST_F(GatewayHttp, RouterRefusalsSayWhatThePathTakes) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  };
  GatewayClient client{port()};
  // Unmatched paths fall to the dashboard's catch-all, which serves GET only.
  for (const Case& c :
       {Case{"POST", "/health", 405, "GET, HEAD"}, Case{"DELETE", "/health", 405, "GET, HEAD"},
        Case{"POST", "/nope", 405, "GET, HEAD"}, Case{"PUT", "/health/", 405, "GET, HEAD"}}) {
    auto reply = client.request(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, std::string(R"({"error":"This path takes )") + c.allow + "\"}")
        << c.method << " " << c.target;
  }
  // An /api path no route takes is the API's own 404, in JSON, for any method.
  auto api = client.request("POST", "/api/nope");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, R"({"error":"No such API route: POST /api/nope"})");
  // Refusals keep the connection open.
  EXPECT_EQ(client.connections_opened(), 1);
}

TEST_F(GatewayHttp, BodyLimitIsTwoMebibytes) {
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  // At the limit the body is accepted and the router answers.
  auto at_limit = GatewayClient{port()}.request("POST", "/health", std::string(kLimit, 'x'));
  EXPECT_EQ(at_limit.status, 405);

  auto over = GatewayClient{port()}.request("POST", "/health", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // Chunked bodies have no length up front and are cut while reading, which happens only for a route
  // that admits the caller.
  auto chunked = GatewayClient{port()}.request("POST", "/api/schedule", std::string(kLimit + 1, 'x'),
                                               {{"Transfer-Encoding", "chunked"},
                                                {"Content-Type", "application/json"},
                                                {"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, "Failed to buffer the request body: length limit exceeded");

  // The server is still serving.
  EXPECT_EQ(GatewayClient{port()}.get("/health").status, 200);
}

}  // namespace server_http_test
}  // namespace qv::gateway
