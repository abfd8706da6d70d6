// The stored model key through the real binary: with the configured provider's base on plain http to
// a name that is not this machine as written, or on a URL the parser cannot read, neither a chat turn
// nor the provider's verification sends anything, while the same base without a key is reached. The
// fake model listens on loopback; "models.localhost" reaches it (the HTTP client resolves that name
// to loopback itself) without being a loopback address as written.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace key_transport_e2e_test {

using qv::test::FakeModelServer;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kKeyVariable = "QV_TEST_KEYLAB_KEY";
constexpr const char* kToken = "e2e-key-transport-token-93d1";

class KeyTransportEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_world_snapshot(
        home_.path(), *ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default"));
  }

  // The gateway with `base` as its one provider; with `key`, the provider's key is set.
  GatewayProcess start(const std::string& base, bool key) {
    const std::string config = dir_.write(
        "quorvessan_world.toml", "[llm]\nprovider = \"keylab\"\n\n[llm.providers.keylab]\nbase_url = \"" +
                                     base + "\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    std::vector<std::pair<std::string, std::string>> env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                            {"GATEWAY_AUTH_TOKEN", kToken}};
    if (key) env.emplace_back(kKeyVariable, "sk-keylab-secret-7781");
    return GatewayProcess::start(
        GatewayOptions{.args = {"--config", config}, .env = env, .home = home_.path()});
  }
  HttpReply post(GatewayProcess& gw, const std::string& target, const std::string& body) {
    GatewayClient client(gw.port());
    return client.request(
        "POST", target, body,
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
  }
  size_t reached() const { return model_.requests().size() + model_.aside_count(); }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  FakeModelServer model_{
      [](const qv::test::FakeRequest&) { return ModelReply::chat_completion("CONNECTED"); }};
};

TEST_F(KeyTransportEndToEnd, TheKeyNeverLeavesForPlainHttpElsewhereOrAnUnreadableBase) {
  const std::string port = std::to_string(model_.port());
  struct Case {
    std::string base;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"http://models.localhost:" + port + "/v1", "refusing to send an API key over plain http"},
      {"http://127.0.0.1:" + port + "/v1/{x}",
       "refusing to send an API key to an address that cannot be parsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto gw = start(c.base, true);
    post(gw, "/api/capture/chat", R"({"message":"hello"})");
    HttpReply verified = post(gw, "/api/llm/providers/keylab/verify", "{}");
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(Json::parse(verified.body).value("error", ""), c.refusal) << verified.body;
    EXPECT_EQ(gw.stop(), 0);
    EXPECT_EQ(reached(), 0u) << "a request with the key reached the model";
  }

  // The same names are reached when there is no key to protect: the silence above was the refusal.
  auto keyless = start(cases[0].base, false);
  post(keyless, "/api/capture/chat", R"({"message":"hello"})");
  EXPECT_EQ(keyless.stop(), 0);
  EXPECT_GE(reached(), 1u);
  for (const auto& r : model_.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);
}

}  // namespace key_transport_e2e_test
}  // namespace qv::gateway
