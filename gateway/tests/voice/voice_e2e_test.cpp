// Voice through the real binary: a ticket, the socket, a conversation with a loopback stand-in of the
// live model (the instruction and the function it is given, the frames relayed both ways, a function
// call that queues an action awaiting approval), who may open the socket, the missing key, the
// idle limit, and the close frame that ends a session even while the client is still sending.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_live_model.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/ws_client.hpp"

namespace qv::gateway {
namespace voice_e2e_test {

using qv::test::FakeLiveModel;
using qv::test::LiveStep;
using qv::test::TestWebSocket;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kToken = "e2e-voice-token-5c1e";
constexpr const char* kSession = "/api/voice/session";
using Env = std::vector<std::pair<std::string, std::string>>;

class Gateway {
 public:
  Gateway(const std::filesystem::path& home, Env env)
      : process_(start(home, std::move(env))), client_(process_.port()) {}

  HttpReply call(const std::string& method, const std::string& target, const test::HeaderList& headers) {
    return client_.request(method, target, "", headers);
  }
  HttpReply call(const std::string& method, const std::string& target) {
    return call(method, target, {{"Authorization", std::string("Bearer ") + kToken}});
  }
  std::string ticket() {
    HttpReply r = call("POST", "/api/voice/ticket");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body).value("ticket", "") : "";
  }
  TestWebSocket open(const std::string& target, const test::HeaderList& headers = {}) {
    return TestWebSocket::open(process_.port(), target, headers);
  }
  GatewayProcess& process() { return process_; }

 private:
  static GatewayProcess start(const std::filesystem::path& home, Env env) {
    env.emplace_back("GATEWAY_AUTH_TOKEN", kToken);
    return GatewayProcess::start(GatewayOptions{.env = std::move(env), .home = home});
  }
  GatewayProcess process_;
  GatewayClient client_;
};

void seed_world(const std::filesystem::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity acme;
    acme.id = "acme";
    acme.name = "Acme";
    acme.status = "Active";
    acme.dept = "General";
    acme.description = "Makes anvils";
    v = {acme};
  });
  test::write_world_snapshot(home, *world);
}

// The frames the client reads until the gateway ends the connection; binary ones as "bin:<bytes>".
std::vector<std::string> read_all(TestWebSocket& ws) {
  std::vector<std::string> out;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): clang 16 misses the while's own check.
  while (auto m = ws.read()) out.push_back(m->text ? m->data : "bin:" + m->data);
  if (ws.timed_out()) out.push_back("<timed out>");
  return out;
}

TEST(VoiceEndToEnd, AConversationRelaysBothWaysAndQueuesTheActionForApproval) {
  FakeLiveModel model({
      LiveStep::text(R"({"setupComplete":{}})"),
      LiveStep::await(),  // the audio chunk
      LiveStep::text(R"({"serverContent":{"modelTurn":{"parts":[{"text":"Hello"}]}}})"),
      LiveStep::text(R"({"serverContent":{"inputTranscription":{"text":"hi there"}}})"),
      LiveStep::text(R"({"serverContent":{"turnComplete":true}})"),
      LiveStep::text(
          R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":"AAEC"}}]}}})"),
      LiveStep::text(
          R"({"toolCall":{"functionCalls":[{"id":"c1","name":"run_on_computer","args":{"instruction":"Tidy the invoices folder","kind":"files","entity_name":"acme"}}]}})"),
      LiveStep::await(),  // the function response
      LiveStep::text("this is not json"),
      LiveStep::close(),
  });
  qv::test::TempDir home;
  seed_world(home.path());
  Gateway gw(home.path(),
             {{"GEMINI_API_KEY", "gm-test-key"}, {"QUORVESSAN_WORLD_GEMINI_LIVE_URL", model.base_url()}});

  TestWebSocket ws = gw.open(std::string(kSession) + "?ticket=" + gw.ticket());
  ASSERT_TRUE(ws.ok()) << ws.status();
  ws.send_text(R"({"type":"config","system_instruction":"Speak slowly."})");
  ws.send_text(R"({"type":"audioDone"})");  // nothing to end yet: no model connection for it
  ws.send_text(R"({"type":"nonsense"})");   // dropped
  ws.send_binary(std::string("\x01\x02", 2));
  std::vector<std::string> frames = read_all(ws);
  ASSERT_EQ(frames.size(), 6u) << ::testing::PrintToString(frames);
  // The service's frame that is not JSON ends the session with the reader's complaint.
  EXPECT_TRUE(frames.back().starts_with(R"({"type":"error","message":"invalid server json: )"))
      << frames.back();
  frames.pop_back();
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"type":"setupComplete"})",
                        R"({"type":"text","delta":"Hello"})",
                        R"({"type":"inputTranscription","delta":"hi there"})",
                        R"({"type":"turnComplete"})",
                        std::string("bin:\x00\x01\x02", 7),
                    }));
  ASSERT_TRUE(model.wait_finished(1));
  ASSERT_EQ(model.targets().size(), 1u);
  EXPECT_TRUE(model.targets()[0].ends_with("BidiGenerateContent?key=gm-test-key")) << model.targets()[0];

  const auto received = model.received();
  ASSERT_EQ(received.size(), 3u);
  const Json setup = Json::parse(received[0])["setup"];
  const std::string instruction = setup["systemInstruction"]["parts"][0]["text"];
  EXPECT_TRUE(instruction.starts_with("You are Quorvessan, the user's voice companion")) << instruction;
  EXPECT_NE(instruction.find("- Acme (id: acme): Makes anvils\n"), std::string::npos) << instruction;
  EXPECT_NE(instruction.find("- Personal (id: personal_default_bearer)"), std::string::npos) << instruction;
  EXPECT_TRUE(instruction.ends_with("\n\nSpeak slowly.")) << instruction;
  ASSERT_EQ(setup["tools"].size(), 1u);
  ASSERT_EQ(setup["tools"][0]["functionDeclarations"].size(), 1u);
  EXPECT_EQ(setup["tools"][0]["functionDeclarations"][0]["name"], "run_on_computer");
  EXPECT_EQ(received[1],
            R"({"realtimeInput":{"mediaChunks":[{"mimeType":"audio/pcm;rate=16000","data":"AQI="}]}})");

  const Json call = Json::parse(received[2])["toolResponse"]["functionResponses"][0];
  EXPECT_EQ(call["id"], "c1");
  EXPECT_EQ(call["name"], "run_on_computer");
  const Json response = call["response"];
  ASSERT_EQ(response.value("ok", false), true) << response;
  EXPECT_EQ(response["kind"], "action_request");
  EXPECT_EQ(response["status"], "awaiting_approval");
  EXPECT_EQ(response["actionKind"], "files");
  const std::string task_id = response.value("taskId", "");
  HttpReply task = gw.call("GET", "/api/tasks/" + task_id);
  ASSERT_EQ(task.status, 200) << task.body;
  const Json t = Json::parse(task.body);
  EXPECT_EQ(t["task_kind"], "machine_action") << t;
  EXPECT_EQ(t["requires_human_approval"], true) << t;
  EXPECT_EQ(t["entity_id"], "acme") << t;
  HttpReply approvals = gw.call("GET", "/api/approvals");
  ASSERT_EQ(approvals.status, 200) << approvals.body;
  EXPECT_NE(approvals.body.find(task_id), std::string::npos) << approvals.body;
  EXPECT_NE(approvals.body.find(response.value("approvalId", "?")), std::string::npos) << approvals.body;
}

TEST(VoiceEndToEnd, TicketsAndTokensDecideWhoOpensTheSocket) {
  qv::test::TempDir home;
  Gateway gw(home.path(), {{"GEMINI_API_KEY", "gm-test-key"}});
  const std::string bearer = std::string("Bearer ") + kToken;

  HttpReply issued = gw.call("POST", "/api/voice/ticket");
  ASSERT_EQ(issued.status, 200);
  const Json body = Json::parse(issued.body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["expiresInSeconds"], 60);
  const std::string ticket = body["ticket"];
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(gw.call("POST", "/api/voice/ticket", {}).status, 401);

  // Not an upgrade: refused before the ticket is looked at, so it stays usable.
  EXPECT_EQ(gw.call("GET", std::string(kSession) + "?ticket=" + ticket, {}).status, 400);
  EXPECT_EQ(gw.call("POST", std::string(kSession) + "?ticket=" + ticket, {}).status, 405);
  EXPECT_EQ(gw.open(std::string(kSession) + "?ticket=" + ticket + "&ticket=" + ticket).status(), 400);
  {
    TestWebSocket first = gw.open(std::string(kSession) + "?ticket=+" + ticket + "+");
    EXPECT_TRUE(first.ok()) << first.status();
    first.close();
  }
  EXPECT_EQ(gw.open(std::string(kSession) + "?ticket=" + ticket).status(), 401);  // used
  EXPECT_EQ(gw.open(std::string(kSession) + "?ticket=" + std::string(64, 'a')).status(), 401);
  EXPECT_EQ(gw.open(kSession).status(), 401);
  EXPECT_EQ(gw.open(kSession, {{"Authorization", std::string("bearer ") + kToken}}).status(), 401);
  {
    // A used ticket falls back to the header.
    TestWebSocket by_token = gw.open(std::string(kSession) + "?ticket=" + ticket,
                                     {{"Authorization", "Bearer   " + std::string(kToken) + "  "}});
    EXPECT_TRUE(by_token.ok()) << by_token.status();
    by_token.close();
  }
  // The static token does not open the socket when it arrives through the relay.
  EXPECT_EQ(gw.open(kSession, {{"Authorization", bearer}, {"x-quorvessan-relay", "1"}}).status(), 403);
  EXPECT_NE(gw.process().output().find("refused a static-principal request arriving over the relay"),
            std::string::npos);
}

TEST(VoiceEndToEnd, ARefusedSocketSaysWhyAndEveryFailedProofReadsAlike) {
  qv::test::TempDir home;
  Gateway gw(home.path(), {});
  // A proper upgrade, so that the socket's own sign-in check is what answers.
  const test::HeaderList upgrade{{"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                 {"Sec-WebSocket-Version", "13"}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    test::HeaderList headers = upgrade;
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  };
  constexpr const char* kNotSignedIn =
      R"({"error":"Open the voice socket with a valid voice ticket or bearer token"})";
  struct Case {
    std::string name;
    std::string target;
    test::HeaderList headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no ticket and no token", kSession, upgrade, 401, kNotSignedIn},
      {"a ticket never issued", std::string(kSession) + "?ticket=" + std::string(64, 'a'), upgrade, 401,
       kNotSignedIn},
      {"a token that is no session", kSession, with({{"Authorization", "Bearer not-a-session"}}), 401,
       kNotSignedIn},
      {"the scheme in lower case", kSession, with({{"Authorization", std::string("bearer ") + kToken}}), 401,
       kNotSignedIn},
      {"the static token through the relay", kSession,
       with({{"Authorization", std::string("Bearer ") + kToken}, {"x-quorvessan-relay", "1"}}), 403,
       R"({"error":"The gateway's own token is not accepted from outside this computer"})"},
  };
  for (const auto& c : cases) {
    HttpReply r = gw.call("GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(VoiceEndToEnd, AnEmptyModelKeyEndsTheSessionWithItsErrorFrame) {
  qv::test::TempDir home;
  Gateway gw(home.path(), {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", "gk-unused"}});
  TestWebSocket ws = gw.open(std::string(kSession) + "?ticket=" + gw.ticket());
  ASSERT_TRUE(ws.ok()) << ws.status();
  EXPECT_EQ(read_all(ws),
            (std::vector<std::string>{R"({"type":"error","message":"GEMINI_API_KEY not configured"})"}));
}

TEST(VoiceEndToEnd, AnIdleSessionIsEndedAndItsModelConnectionClosed) {
  FakeLiveModel model({LiveStep::text(R"({"setupComplete":{}})")});
  qv::test::TempDir home;
  Gateway gw(home.path(), {{"GEMINI_API_KEY", "gm-test-key"},
                           {"QUORVESSAN_WORLD_GEMINI_LIVE_URL", model.base_url()},
                           {"QUORVESSAN_WORLD_VOICE_IDLE_SECS", "1"}});
  // A session whose model connection is set up by a first text.
  auto talking = [&](const std::string& text) {
    TestWebSocket ws = gw.open(std::string(kSession) + "?ticket=" + gw.ticket());
    EXPECT_TRUE(ws.ok()) << ws.status();
    ws.send_text(R"({"type":"text","text":")" + text + R"("})");
    auto setup = ws.read();
    EXPECT_EQ(setup ? setup->data : "<none>", R"({"type":"setupComplete"})");
    return ws;
  };
  {
    // A client that leaves ends the session and its model connection.
    TestWebSocket leaving = talking("bye");
    leaving.close();
    EXPECT_TRUE(model.wait_finished(1));
  }
  TestWebSocket ws = talking("hello");
  // Pings and settings are no activity.
  ws.ping();
  ws.send_text(R"({"type":"config"})");
  EXPECT_EQ(read_all(ws),
            (std::vector<std::string>{R"({"type":"error","message":"voice session idle for too long"})"}));
  EXPECT_TRUE(model.wait_finished(2));
  ASSERT_TRUE(model.wait_received(4));
  EXPECT_EQ(
      model.received()[3],
      R"({"clientContent":{"turns":[{"role":"user","parts":[{"text":"hello"}]}],"turnComplete":true}})");
}

TEST(VoiceEndToEnd, OnlyTheLastSettingsBeforeTheFirstTurnShapeTheModel) {
  FakeLiveModel model({LiveStep::text(R"({"setupComplete":{}})"), LiveStep::await(),
                       LiveStep::text(R"({"serverContent":{"turnComplete":true}})")});
  qv::test::TempDir home;
  Gateway gw(home.path(),
             {{"GEMINI_API_KEY", "gm-test-key"}, {"QUORVESSAN_WORLD_GEMINI_LIVE_URL", model.base_url()}});
  TestWebSocket ws = gw.open(std::string(kSession) + "?ticket=" + gw.ticket());
  ASSERT_TRUE(ws.ok()) << ws.status();
  // The second replaces the first whole: its model name is lost, and no modalities keep the default.
  ws.send_text(R"({"type":"config","model":"models/first","voice":"Puck"})");
  ws.send_text(R"(["config",null,"Kore",null,[]])");
  ws.send_text(R"({"type":"text","text":"one"})");
  // Too late: the model is connected.
  ws.send_text(R"({"type":"config","model":"models/late"})");
  ws.send_text(R"({"type":"text","text":"two"})");
  auto setup = ws.read();
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->data, R"({"type":"setupComplete"})");
  auto turn = ws.read();
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->data, R"({"type":"turnComplete"})");
  ASSERT_TRUE(model.wait_received(3));
  ws.close();
  EXPECT_TRUE(model.wait_finished(1));
  EXPECT_EQ(model.targets().size(), 1u);
  const auto received = model.received();
  const Json setup_message = Json::parse(received[0])["setup"];
  EXPECT_EQ(setup_message["model"], "models/gemini-2.0-flash-live-001");
  EXPECT_EQ(
      setup_message["generationConfig"].dump(),
      R"({"responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}})");
  EXPECT_EQ(Json::parse(received[1])["clientContent"]["turns"][0]["parts"][0]["text"], "one");
  EXPECT_EQ(Json::parse(received[2])["clientContent"]["turns"][0]["parts"][0]["text"], "two");
}

TEST(VoiceEndToEnd, AModelThatCannotBeReachedEndsTheSessionWithTheConnectError) {
  std::string unreachable;
  {
    FakeLiveModel gone({});
    unreachable = gone.base_url();
  }
  qv::test::TempDir home;
  Gateway gw(home.path(),
             {{"GEMINI_API_KEY", "gm-test-key"}, {"QUORVESSAN_WORLD_GEMINI_LIVE_URL", unreachable}});
  TestWebSocket ws = gw.open(std::string(kSession) + "?ticket=" + gw.ticket());
  ASSERT_TRUE(ws.ok()) << ws.status();
  ws.send_binary("pcm");
  EXPECT_EQ(
      read_all(ws),
      (std::vector<std::string>{
          R"({"type":"error","message":"live connect failed: failed to open Gemini Live websocket"})"}));
  EXPECT_EQ(gw.process().output().find("gm-test-key"), std::string::npos);
}

// A client that streams audio without waiting for answers: the session that ends on it (no key, or a
// model that cannot be reached) still reaches the client with its error frame and a close frame, not
// a reset that would swallow both, although most of the audio was never read.
TEST(VoiceEndToEnd, AClientStillSendingAudioGetsTheErrorFrameAndAClose) {
  std::string unreachable;
  {
    FakeLiveModel gone({});
    unreachable = gone.base_url();
  }
  struct Case {
    std::string label;
    Env env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no key", {{"GEMINI_API_KEY", ""}}, R"({"type":"error","message":"GEMINI_API_KEY not configured"})"},
      {"unreachable model",
       {{"GEMINI_API_KEY", "gm-test-key"}, {"QUORVESSAN_WORLD_GEMINI_LIVE_URL", unreachable}},
       R"({"type":"error","message":"live connect failed: failed to open Gemini Live websocket"})"},
  };
  const std::string chunk(32 * 1024, '\x11');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    qv::test::TempDir home;
    Gateway gw(home.path(), c.env);
    TestWebSocket ws = gw.open(std::string(kSession) + "?ticket=" + gw.ticket());
    ASSERT_TRUE(ws.ok()) << ws.status();
    for (int i = 0; i < 32; ++i) ws.send_binary(chunk);
    auto error = ws.read();
    ASSERT_TRUE(error) << "no error frame";
    EXPECT_EQ(error->data, c.error);
    EXPECT_FALSE(ws.read());
    EXPECT_TRUE(ws.closed_by_peer()) << "the connection ended without a close frame";
  }
}

}  // namespace voice_e2e_test
}  // namespace qv::gateway
