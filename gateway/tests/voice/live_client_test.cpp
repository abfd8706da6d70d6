// The live model client against a loopback stand-in of the service: the URL and setup message it
// sends, the events it reports in order (text and binary frames, JSON or not), the tool response, the
// end of the stream, the closed send loop, and errors that never carry the key.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/process.hpp"
#include "gateway/src/voice/live_client.hpp"
#include "testing/fake_live_model.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::voice {
namespace live_client_test {

using qv::test::FakeLiveModel;
using qv::test::LiveStep;
using qv::test::run_coro;

constexpr const char* kPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

struct Outcome {
  std::vector<std::string> events;
  std::string late_send_error;
};

boost::asio::awaitable<void> pause() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(20));
  co_await t.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<Outcome> converse(std::string base) {
  Outcome out;
  LiveConfig config;
  config.system_instruction = "Be kind.";
  auto connected = co_await LiveSession::connect(std::move(config), "k-123", base);
  if (!connected) {
    out.events.push_back("connect failed: " + connected.error().joined());
    co_return out;
  }
  LiveSession& live = *connected;
  auto sent = co_await live.send_audio(std::string("\x00\x01", 2));
  if (!sent) out.events.push_back("send failed");
  while (auto event = co_await live.next_event()) {
    using namespace live_event;
    if (std::holds_alternative<SetupComplete>(*event)) out.events.push_back("setup");
    if (auto* a = std::get_if<Audio>(&*event)) out.events.push_back("audio:" + a->bytes);
    if (auto* t = std::get_if<Text>(&*event)) out.events.push_back("text:" + t->text);
    if (auto* t = std::get_if<InputTranscription>(&*event)) out.events.push_back("heard:" + t->text);
    if (std::holds_alternative<TurnComplete>(*event)) out.events.push_back("turn");
    if (auto* e = std::get_if<live_event::Error>(&*event))
      out.events.push_back("error:" + e->message.substr(0, 21));
    if (auto* c = std::get_if<ToolCall>(&*event)) {
      out.events.push_back("call:" + c->name);
      auto answered = co_await live.send_tool_response(c->id, c->name, Json::parse(R"({"ok":true})"));
      if (!answered) out.events.push_back("tool response failed");
    }
  }
  out.events.push_back("end");
  // The service has gone: closing stops the writer, after which nothing can be queued.
  co_await live.close();
  for (int i = 0; i < 100; ++i) {
    auto late = co_await live.send_text("late");
    if (!late) {
      out.late_send_error = late.error().message();
      break;
    }
    co_await pause();
  }
  co_return out;
}

TEST(LiveClient, RelaysTheScriptedConversationInOrder) {
  FakeLiveModel model({
      LiveStep::text(R"({"setupComplete":{}})"),
      LiveStep::await(),  // the audio chunk
      LiveStep::text(
          R"({"serverContent":{"inputTranscription":{"text":"hi"},"turnComplete":true,"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":"QUI="},"text":"Hello"}]}}})"),
      LiveStep::text(
          R"({"toolCall":{"functionCalls":[{"id":"c1","name":"run_on_computer","args":{"instruction":"x"}}]}})"),
      LiveStep::await(),  // the tool response
      LiveStep::binary("raw-pcm"),
      LiveStep::binary(R"({"setupComplete":{}})"),
      LiveStep::text("not json"),
      LiveStep::close(),
  });
  Outcome out = run_coro(converse(model.base_url()));
  EXPECT_EQ(out.events, (std::vector<std::string>{"setup", "heard:hi", "turn", "audio:AB", "text:Hello",
                                                  "call:run_on_computer", "audio:raw-pcm", "setup",
                                                  "error:invalid server json: ", "end"}));
  EXPECT_EQ(out.late_send_error, "send loop closed");
  ASSERT_EQ(model.targets().size(), 1u);
  EXPECT_EQ(model.targets()[0], std::string(kPath) + "?key=k-123");
  const auto received = model.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(
      received[0],
      R"({"setup":{"model":"models/gemini-2.0-flash-live-001","generationConfig":{"responseModalities":["AUDIO"]},"systemInstruction":{"parts":[{"text":"Be kind."}]},"inputAudioTranscription":{}}})");
  EXPECT_EQ(received[1],
            R"({"realtimeInput":{"mediaChunks":[{"mimeType":"audio/pcm;rate=16000","data":"AAE="}]}})");
  EXPECT_EQ(
      received[2],
      R"({"toolResponse":{"functionResponses":[{"id":"c1","name":"run_on_computer","response":{"ok":true}}]}})");
}

TEST(LiveClient, AFailedConnectionNamesNeitherTheUrlNorTheKey) {
  // A port nothing listens on: taken and released by a fake that is gone again.
  std::string base;
  {
    FakeLiveModel gone({});
    base = gone.base_url();
  }
  auto failed = run_coro([](std::string b) -> boost::asio::awaitable<std::string> {
    LiveConfig config;
    auto connected = co_await LiveSession::connect(std::move(config), "sekrit-key-77", b);
    co_return connected ? std::string("connected") : connected.error().joined();
  }(base));
  EXPECT_TRUE(failed.starts_with("failed to open Gemini Live websocket: ")) << failed;
  EXPECT_EQ(failed.find("sekrit"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("127.0.0.1"), std::string::npos) << failed;
}

TEST(LiveClient, TheKeyGoesOverPlainWebSocketsOnlyToThisMachineAsWritten) {
  FakeLiveModel model({});
  const std::string port = std::to_string(model.port());
  for (const std::string& base : {"ws://models.localhost:" + port, "ws://127.0.0.1:" + port + "/{x}"}) {
    auto failed = run_coro([](std::string b) -> boost::asio::awaitable<std::string> {
      LiveConfig config;
      auto connected = co_await LiveSession::connect(std::move(config), "sekrit-key-77", b);
      co_return connected ? std::string("connected") : connected.error().joined();
    }(base));
    EXPECT_TRUE(failed.starts_with("failed to open Gemini Live websocket: refusing to send an API key"))
        << failed;
  }
  EXPECT_TRUE(model.targets().empty());
}

// A free loopback port, released for the caller to take.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(LiveClient, ASecureServiceMustShowATrustedCertificateForItsName) {
  // A TLS server on loopback whose self-signed certificate names "localhost": neither the address
  // nor the name may pass, since no trusted authority vouches for it.
  qv::test::TempDir dir;
  ProcessOptions make_cert;
  make_cert.program = "openssl";
  make_cert.args = {"req",
                    "-x509",
                    "-newkey",
                    "rsa:2048",
                    "-nodes",
                    "-days",
                    "1",
                    "-subj",
                    "/CN=localhost",
                    "-keyout",
                    (dir.path() / "key.pem").string(),
                    "-out",
                    (dir.path() / "cert.pem").string()};
  make_cert.timeout = std::chrono::seconds(60);
  auto made = run_process_blocking(make_cert);
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().joined());

  const uint16_t port = free_port();
  std::stop_source stop;
  std::thread server([&] {
    ProcessOptions serve;
    serve.program = "openssl";
    serve.args = {"s_server", "-quiet",
                  "-accept",  "127.0.0.1:" + std::to_string(port),
                  "-cert",    (dir.path() / "cert.pem").string(),
                  "-key",     (dir.path() / "key.pem").string()};
    serve.timeout = std::chrono::seconds(120);
    serve.kill_grace = std::chrono::milliseconds(100);
    serve.stop = stop.get_token();
    (void)run_process_blocking(serve);
  });
  EXPECT_TRUE(qv::test::eventually([&] { return accepts(port); })) << "openssl s_server never listened";

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto failed = run_coro([](std::string base) -> boost::asio::awaitable<std::string> {
      LiveConfig config;
      auto connected = co_await LiveSession::connect(std::move(config), "k", base);
      co_return connected ? std::string("connected") : connected.error().joined();
    }("wss://" + host + ":" + std::to_string(port)));
    EXPECT_TRUE(failed.starts_with("failed to open Gemini Live websocket: ")) << failed;
    EXPECT_NE(failed.find("certificate verify failed"), std::string::npos) << failed;
    EXPECT_EQ(failed.find(host), std::string::npos) << failed;
  }
  stop.request_stop();
  server.join();
}

}  // namespace live_client_test
}  // namespace qv::gateway::voice
