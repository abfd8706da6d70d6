// The relay link of the real binary against a loopback fake relay: the gateway registers and pings
// at start-up, replays the relay's requests into its own API (a bearer of an account works, the
// static token is refused because the request came over the relay), and streams a chat turn back
// frame by frame while the model is still answering.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/api/auth/auth_e2e_support.hpp"
#include "gateway/tests/ops/relay_test_support.hpp"
#include "relay/frame.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/fake_websocket_server.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::relay_e2e_test {
namespace {

using qv::test::FakeModelServer;
using qv::test::FakeWebSocketServer;
using qv::test::ModelReply;
using test::AuthGateway;
using test::GatewayOptions;

// Distinctive on purpose: the gateway's output is searched for this text, which must not appear by
// chance.
constexpr const char* kSecret = "relay-e2e-secret-77ac";
// The name of an environment variable, not a key. The config file refers to it through
// api_key_env, and the environment given to the gateway supplies the value.
constexpr const char* kKeyVariable = "QV_TEST_RELAY_KEY";
constexpr const char* kStaticToken = "relay-e2e-static-token-5b20";

std::string b64(std::string_view s) {
  return test::relay_b64(s);
}
std::vector<relay::Frame> answer_to(const FakeWebSocketServer& relay, uint64_t id) {
  return test::relay_answer(relay, id);
}
bool finished(const std::vector<relay::Frame>& frames) {
  return test::relay_answer_finished(frames);
}
std::string body_of(const std::vector<relay::Frame>& frames) {
  return test::relay_answer_body(frames);
}

struct Answer {
  int status = 0;
  std::string body;
};

// Forwards one request and waits for its whole answer; status 0 for a failed frame.
Answer relayed(FakeWebSocketServer& relay, uint64_t id, std::string method, std::string path,
               relay::HeaderList headers, std::string body = "") {
  // Uses the first connection, so the caller must have waited for the link. Each call in a test
  // needs an id of its own: answers are collected by id, and frames of an earlier answer would be
  // mixed in.
  relay.send(0, relay::encode_frame(
                    relay::Request{id, std::move(method), std::move(path), std::move(headers), b64(body)}));
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(relay.wait_until([&] { return finished(answer_to(relay, id)); })) << id;
  auto frames = answer_to(relay, id);
  Answer answer;
  // After a timeout there may be no frame at all, and front() and back() must not be called on an
  // empty vector.
  if (frames.empty()) return answer;
  if (const auto* head = std::get_if<relay::Response>(&frames.front())) answer.status = head->status;
  // A failed frame is reported here as well, so status 0 does not pass unnoticed even if the
  // caller ignores it.
  EXPECT_TRUE(std::holds_alternative<relay::End>(frames.back())) << relay::encode_frame(frames.back());
  answer.body = body_of(frames);
  return answer;
}

class RelayEndToEnd : public ::testing::Test {
 protected:
  RelayEndToEnd() {
    // New workspaces' first check-ins ask the same model; they are answered aside.
    model_.answer_aside(
        [](const qv::test::FakeRequest& r) {
          return r.body.find("A scheduled heartbeat just fired") != std::string::npos;
        },
        [](const qv::test::FakeRequest&) { return ModelReply::chat_completion("Nothing needs you today."); });
  }

  // Builds the gateway's config file and environment around the two fakes, whose ports are known
  // once the fixture exists. The relay URL is given as http with a trailing slash, so the gateway
  // has to turn it into the ws address of the link.
  GatewayOptions options() {
    const std::string config = dir_.write(
        "quorvessan_world.toml", "[llm]\nprovider = \"chatlab\"\n\n[llm.providers.chatlab]\nbase_url = \"" +
                                     model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    return GatewayOptions{
        .args = {"--config", config},
        .env = {{"QUORVESSAN_WORLD_RELAY_URL", "http://127.0.0.1:" + std::to_string(relay_.port()) + "/"},
                {"QUORVESSAN_WORLD_RELAY_SECRET", kSecret},
                {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-e2e"},
                {"GATEWAY_AUTH_TOKEN", kStaticToken},
                {kKeyVariable, "sk-relay-test"}}};
  }

  // Fixture members outlive the locals of a test body, so the gateway started there is destroyed
  // before its config directory, its model and its relay.
  qv::test::TempDir dir_;
  FakeModelServer model_;
  FakeWebSocketServer relay_;
};

TEST_F(RelayEndToEnd, RegistersAndReplaysIntoTheGatewaysOwnApi) {
  AuthGateway gw(options());
  // Two messages are awaited because the checks below read both the registration and the first
  // ping.
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.connections() == 1 && relay_.messages(0).size() >= 2; }))
      << gw.process().output();
  EXPECT_EQ(relay_.target(0), "/link");
  EXPECT_EQ(relay_.messages(0)[0],
            std::string(R"({"type":"register","gatewayId":"gw-e2e","secret":")") + kSecret + "\"}");
  EXPECT_EQ(relay_.messages(0)[1], R"({"type":"ping"})");
  relay_.send(0, R"({"type":"registered","gateway_id":"gw-e2e"})");

  // An account's bearer works over the relay, for reading and for a JSON body.
  const Json account = gw.register_user("alice", "correct horse battery");
  // A missing token gives an empty text, which the next check reports before any request is sent
  // with it.
  const std::string token = account.value("token", "");
  ASSERT_FALSE(token.empty());
  // The Host sent here names the caller's side; the replay puts the gateway's own address in its
  // place.
  Answer me = relayed(
      relay_, 1, "GET", "/api/auth/me",
      {{"Authorization", "Bearer " + token}, {"Host", "phone.example"}, {"Accept", "application/json"}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"alice\""), std::string::npos) << me.body;

  // The Content-Length of 1 is false, as the body {"name":"phone"} has 16 bytes. Passed on, it
  // would leave the gateway with "{" alone, and parsing would fail.
  Answer key = relayed(
      relay_, 2, "POST", "/api/auth/api-keys",
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"Content-Length", "1"}},
      R"({"name":"phone"})");
  ASSERT_EQ(key.status, 200) << key.body;
  EXPECT_TRUE(Json::parse(key.body).contains("token")) << key.body;

  // The static token works directly but not over the relay.
  const std::string static_token = kStaticToken;
  // The direct call shows that the token itself is good, so the 403 below can only come from the
  // way the request arrived.
  EXPECT_EQ(gw.me_status(static_token), 200);
  Answer refused = relayed(relay_, 3, "GET", "/api/auth/me", {{"Authorization", "Bearer " + static_token}});
  EXPECT_EQ(refused.status, 403);
  // Also when the frame tries to hide where it came from.
  Answer forged = relayed(relay_, 4, "GET", "/api/auth/me",
                          {{"Authorization", "Bearer " + static_token}, {"X-Quorvessan-Relay", ""}});
  EXPECT_EQ(forged.status, 403);
  Answer anonymous = relayed(relay_, 5, "GET", "/api/auth/me", {});
  // No credentials at all is 401, as opposed to the 403 for a known principal that is refused on
  // this path.
  EXPECT_EQ(anonymous.status, 401);

  const std::string out = gw.process().output();
  EXPECT_NE(out.find("relay link enabled gateway_id=gw-e2e url=ws://127.0.0.1:" +
                     std::to_string(relay_.port()) + "/link"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("relay link established gateway_id=gw-e2e"), std::string::npos) << out;
  EXPECT_NE(out.find("refused a static-principal request arriving over the relay"), std::string::npos) << out;
  // Searched in the complete output, start-up lines included.
  EXPECT_EQ(out.find(kSecret), std::string::npos);
}

TEST_F(RelayEndToEnd, ABlankSecretStartsNoLink) {
  GatewayOptions blank = options();
  // The bindings are references, so the assignment changes the environment inside `blank`.
  for (auto& [name, value] : blank.env) {
    if (name == "QUORVESSAN_WORLD_RELAY_SECRET") value = "   ";
  }
  AuthGateway gw(blank);
  // An answered request shows that the gateway is up. Checked earlier, the missing log line and
  // the missing connection would prove nothing.
  EXPECT_EQ(gw.call("GET", "/health").status, 200);
  EXPECT_EQ(gw.process().output().find("relay link"), std::string::npos) << gw.process().output();
  EXPECT_EQ(relay_.connections(), 0u);
}

TEST_F(RelayEndToEnd, StreamsAChatTurnBackWhileTheModelIsStillAnswering) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::string> payloads;
  for (const char* text : {"Hel", "lo there"}) {
    payloads.push_back(
        Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}.dump());
  }
  // The closing chunk has an empty delta and a finish reason, and the [DONE] marker comes after
  // it.
  payloads.push_back(
      Json{{"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}
          .dump());
  payloads.push_back("[DONE]");
  const std::string events = FakeModelServer::sse(payloads);
  // The cut lies behind the first event, so the model sends "Hel" and then holds "lo there", the
  // closing chunk and the marker until the flag is cleared.
  model_.push(ModelReply::events(events).cut_at({events.find("\n\n") + 2}).held_after_first_piece(held));

  AuthGateway gw(options());
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.connections() == 1; })) << gw.process().output();
  const std::string token = gw.register_user("bob", "correct horse battery").value("token", "");
  ASSERT_FALSE(token.empty());

  // Sent directly instead of through relayed(), which waits for the end of the answer; that end
  // cannot come while the model is held.
  relay_.send(0, relay::encode_frame(relay::Request{
                     9,
                     "POST",
                     "/api/capture/chat/stream",
                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                     b64(R"({"message":"say hello","sessionId":"sess-relay"})")}));
  // While the model holds its answer, the first token has already crossed the relay.
  ASSERT_TRUE(relay_.wait_until([&] {
    return body_of(answer_to(relay_, 9)).find("\"Hel\"") != std::string::npos;
  })) << body_of(answer_to(relay_, 9))
      << gw.process().output();
  // The flag is still set, so the token seen above did not depend on the rest of the model's
  // answer.
  EXPECT_TRUE(held->load());
  auto frames = answer_to(relay_, 9);
  const auto* head = std::get_if<relay::Response>(&frames.front());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(finished(frames));

  held->store(false);
  ASSERT_TRUE(relay_.wait_until([&] { return finished(answer_to(relay_, 9)); }));
  frames = answer_to(relay_, 9);
  EXPECT_TRUE(std::holds_alternative<relay::End>(frames.back()));
  const std::string body = body_of(frames);
  // rfind with position 0 matches at the very beginning or not at all, so this checks a prefix:
  // the meta line comes first and ends with a newline.
  EXPECT_EQ(body.rfind(R"({"type":"meta","sessionId":"sess-relay"})"
                       "\n",
                       0),
            0u)
      << body;
  // The second piece is a token line of its own, not joined with "Hel".
  EXPECT_NE(body.find(R"({"type":"token","text":"lo there"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("type":"done")"), std::string::npos) << body;
}

}  // namespace
}  // namespace qv::gateway::relay_e2e_test
