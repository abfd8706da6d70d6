// Plain chat turns of the real binary against a loopback model service that keeps its connections
// open: later turns travel on the connection the first one opened, a connection the service closed
// while idle costs the next turn nothing, and a turn whose answer was lost after the model got the
// request fails without asking the model a second time.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/kept_connection_server.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace chat_model_connection_e2e_test {

using namespace std::chrono_literals;
using qv::test::FakeRequest;
using qv::test::KeptConnectionServer;
using qv::test::KeptReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;
using Then = KeptReply::Then;

constexpr const char* kKeyVariable = "QV_TEST_CHAT_KEY";
constexpr const char* kToken = "e2e-chat-connection-token-7c2a";

std::string completion(const std::string& content) {
  Json answer = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"model", "chat-1"},
                 {"choices", Json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", content}}},
                                           {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 9}, {"total_tokens", 21}}}};
  return answer.dump();
}

// The model's side: the n-th chat request (1-based) is answered "Reply n" and its connection ended
// as `plan` says for n (kept past the plan's end).
class Model {
 public:
  explicit Model(std::vector<Then> plan)
      : server_([this, plan = std::move(plan)](const FakeRequest&) {
          const size_t n = ++count_;
          KeptReply reply;
          reply.body = completion("Reply " + std::to_string(n));
          reply.then = n <= plan.size() ? plan[n - 1] : Then::Keep;
          return reply;
        }) {}

  KeptConnectionServer& server() { return server_; }
  // The user messages of the chat requests the model got, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      out.push_back(Json::parse(r.body)["messages"].back()["content"].get<std::string>());
    }
    return out;
  }

 private:
  std::atomic<size_t> count_{0};
  KeptConnectionServer server_;
};

class ChatModelConnection : public ::testing::Test {
 protected:
  GatewayProcess start(Model& model) {
    const std::string config =
        dir_.write("quorvessan_world.toml",
                   "[llm]\nprovider = \"keptlab\"\n\n[llm.providers.keptlab]\nbase_url = \"" +
                       model.server().base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    return GatewayProcess::start(
        GatewayOptions{.args = {"--config", config},
                       .env = {{kKeyVariable, "sk-chat-test"}, {"GATEWAY_AUTH_TOKEN", kToken}}});
  }
  static HttpReply turn(GatewayClient& client, const std::string& message) {
    return client.request(
        "POST", "/api/capture/chat", Json{{"message", message}, {"scope", "workspace"}}.dump(),
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
  }

  qv::test::TempDir dir_;
};

TEST_F(ChatModelConnection, LaterTurnsTravelOnTheConnectionTheFirstOpened) {
  Model model({});
  auto gw = start(model);
  GatewayClient client(gw.port());
  for (const char* message : {"first", "second", "third"}) {
    HttpReply r = turn(client, message);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(Json::parse(turn(client, "fourth").body)["message"], "Reply 4");
  EXPECT_EQ(model.server().connections_accepted(), 1);
  EXPECT_EQ(model.asked(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST_F(ChatModelConnection, AConnectionTheModelClosedWhileIdleDoesNotFailTheNextTurn) {
  Model model({Then::CloseWhenIdle});
  auto gw = start(model);
  GatewayClient client(gw.port());
  ASSERT_EQ(turn(client, "first").status, 200);
  ASSERT_TRUE(model.server().wait_for_server_closes(1));

  HttpReply next = turn(client, "second");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(Json::parse(next.body)["message"], "Reply 2");
  EXPECT_EQ(model.server().connections_accepted(), 2);
  EXPECT_EQ(model.asked(), (std::vector<std::string>{"first", "second"}));
}

// The model read the turn's request on the kept connection; its answer never came whole. It may have
// done the work (and charged for it): the turn fails and the model is not asked again.
TEST_F(ChatModelConnection, ATurnWhoseAnswerWasLostFailsWithoutAskingTheModelAgain) {
  for (Then lost : {Then::CloseUnanswered, Then::CloseMidAnswer}) {
    SCOPED_TRACE(lost == Then::CloseUnanswered ? "closed unanswered" : "closed mid-answer");
    Model model({Then::Keep, lost});
    auto gw = start(model);
    GatewayClient client(gw.port());
    ASSERT_EQ(turn(client, "first").status, 200);

    HttpReply failed = turn(client, "second");
    EXPECT_EQ(failed.status, 502) << failed.body;
    EXPECT_EQ(model.asked(), (std::vector<std::string>{"first", "second"}));
    // The connection the failure left behind is not used again either.
    HttpReply after = turn(client, "third");
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(Json::parse(after.body)["message"], "Reply 3");
  }
}

}  // namespace chat_model_connection_e2e_test
}  // namespace qv::gateway
