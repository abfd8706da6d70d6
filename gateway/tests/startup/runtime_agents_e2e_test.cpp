// Runtime agents through the real binary: an agent of `[[agents.list]]` whose provider is an
// OpenAI-compatible model server answers a stored schedule's message, fired by the scheduler's first
// pass after a restart, and the reply lands in the schedule's session. The model server gets the
// configured model and the key of the configured key variable; the key never reaches the log.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace runtime_agents_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using qv::test::TempDir;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using Json = nlohmann::ordered_json;

constexpr const char* kKeyVariable = "QV_TEST_SCOUT_KEY";
constexpr const char* kKey = "sk-scout-7f3a9c";
constexpr const char* kToken = "e2e-gateway-token-5d1c";
constexpr const char* kReply = "Perimeter quiet; two deliveries expected at noon.";

std::string agent_config(const std::string& base_url) {
  return "[llm]\nprovider = \"scoutlab\"\n\n"
         "[llm.providers.scoutlab]\nbase_url = \"" +
         base_url + "/v1\"\napi_key_env = \"" + kKeyVariable +
         "\"\n\n"
         "[[agents.list]]\nid = \"scout\"\nmodel = \"scout-large-2\"\n";
}

ModelReply chat_answer(const FakeRequest&) {
  return ModelReply::chat_completion(kReply, "scout-large-2");
}

// The messages of a session once there are `count` of them, or what it holds when the wait ends.
Json session_messages(GatewayClient& client, const test::HeaderList& auth, const std::string& session,
                      size_t count) {
  Json messages = Json::array();
  qv::test::eventually([&] {
    auto reply = client.get("/api/sessions/" + session + "/messages", auth);
    if (reply.status == 200) messages = Json::parse(reply.body);
    return messages.size() >= count;
  });
  return messages;
}

TEST(RuntimeAgentsE2E, ConfiguredAgentAnswersAScheduledMessageThroughItsModelServer) {
  FakeModelServer model_server(chat_answer);
  TempDir dir;
  TempDir home;
  GatewayOptions options;
  options.home = home.path();
  options.args = {"--config", dir.write("quorvessan_world.toml", agent_config(model_server.base_url()))};
  options.env = {{kKeyVariable, kKey}, {"GATEWAY_AUTH_TOKEN", kToken}};
  const test::HeaderList auth = {{"Authorization", std::string("Bearer ") + kToken}};

  std::string schedule_id;
  {
    auto gw = GatewayProcess::start(options);
    GatewayClient client(gw.port());

    auto status = client.get("/api/runtime/status", auth);
    ASSERT_EQ(status.status, 200) << status.body;
    const Json runtime = Json::parse(status.body);
    EXPECT_EQ(runtime["agentIds"], Json::array({"scout"}));
    EXPECT_EQ(runtime["messagingEnabled"], true);
    EXPECT_EQ(gw.stdout_text().find("No runtime agents configured"), std::string::npos);

    // Due every second: by the next start it is overdue, and the first pass runs it at once.
    const Json body = {{"cronExpression", "* * * * * *"},
                       {"agentId", "scout"},
                       {"taskDescription", "Report on the perimeter"}};
    auto added =
        client.request("POST", "/api/schedule", body.dump(), {auth[0], {"Content-Type", "application/json"}});
    ASSERT_EQ(added.status / 100, 2) << added.status << " " << added.body;
    schedule_id = Json::parse(added.body)["id"].get<std::string>();
    ASSERT_EQ(gw.stop(), 0) << gw.output();
  }
  const auto due = test::last_schedule_due(home.path());
  ASSERT_TRUE(due);
  qv::test::wait_past(*due);

  auto gw = GatewayProcess::start(options);
  GatewayClient client(gw.port());

  Json messages;
  try {
    messages = session_messages(client, auth, "schedule-" + schedule_id, 2);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << gw.output();
  }
  ASSERT_EQ(messages.size(), 2u) << messages.dump() << "\n" << gw.output();
  EXPECT_EQ(messages[0], Json({{"role", "user"}, {"content", "Report on the perimeter"}}));
  EXPECT_EQ(messages[1], Json({{"role", "assistant"}, {"content", kReply}}));

  // The agent's request for the scheduled message; the beats a start fires may ask the same server
  // before it.
  const auto requests = model_server.requests();
  const auto scheduled = std::find_if(requests.begin(), requests.end(), [](const FakeRequest& r) {
    return r.body.find("Report on the perimeter") != std::string::npos;
  });
  ASSERT_NE(scheduled, requests.end()) << requests.size() << " requests";
  const FakeRequest& sent = *scheduled;
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.headers.at("authorization"), std::string("Bearer ") + kKey);
  const Json sent_body = Json::parse(sent.body);
  EXPECT_EQ(sent_body["model"], "scout-large-2");

  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_EQ(gw.output().find(kKey), std::string::npos) << "the model key reached the log";
}

TEST(RuntimeAgentsE2E, WithoutConfiguredAgentsTheRuntimeStaysIdle) {
  TempDir home;
  GatewayOptions options;
  options.home = home.path();
  auto gw = GatewayProcess::start(options);
  const std::string token =
      qv::test::read_text_file(home.path() / ".quorvessan-world" / "gateway_auth_token");
  GatewayClient client(gw.port());
  auto status = client.get("/api/runtime/status", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(status.status, 200) << status.body;
  const Json runtime = Json::parse(status.body);
  EXPECT_EQ(runtime["agentIds"], Json::array());
  EXPECT_EQ(runtime["messagingEnabled"], false);
  EXPECT_EQ(runtime["adapters"], Json::array({"web"}));
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_NE(gw.output().find("No runtime agents configured in [agents.list]; channel runtime will stay idle"),
            std::string::npos)
      << gw.output();
}

}  // namespace runtime_agents_e2e_test
}  // namespace qv::gateway
