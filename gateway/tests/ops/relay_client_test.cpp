// The relay link against a loopback fake relay, replaying into loopback fake servers that stand in
// for the gateway: registration, ping and pong, the replay of requests (headers, body, refusals,
// failures), streamed answers frame by frame, and the reconnect delays on a recorded clock.

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "gateway/src/ops/relay_client.hpp"
#include "gateway/tests/ops/relay_test_support.hpp"
#include "relay/frame.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/fake_websocket_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway::relay_client_test {
namespace {

namespace asio = boost::asio;
using ops::RelayClientConfig;
using ops::RelayLinkOptions;
using qv::test::FakeHttpServer;
using qv::test::FakeModelServer;
using qv::test::FakeWebSocketServer;
using qv::test::ModelReply;

// Thrown from the recorded wait to end a loop that would otherwise go on reconnecting. It leaves
// through the coroutine, and the completion handler given to co_spawn receives it.
struct StopLoop : std::runtime_error {
  StopLoop() : std::runtime_error("stop") {}
};

// The link's loop on a thread of its own. The waits between attempts are recorded instead of slept;
// after `attempts` connections the loop is ended.
class Link {
 public:
  // `attempts` counts waits, and one wait follows each connection that ends. With the default of 1
  // the loop ends at its first wait, so a link whose connection drops does not connect a second
  // time during the test.
  Link(RelayClientConfig config, size_t attempts = 1) {
    RelayLinkOptions options;
    // The lambda keeps `this`, so a Link has to stay at its address while its loop runs. The lock
    // has a scope of its own and is released before the coroutine returns.
    options.sleep = [this, attempts](std::chrono::seconds delay) -> asio::awaitable<void> {
      {
        std::lock_guard lock(m_);
        delays_.push_back(delay);
        // The delay is recorded before this check, so the last one counts too: with `attempts` 8
        // the eighth delay is stored, the throw follows, and no ninth connection is made.
        if (delays_.size() >= attempts) throw StopLoop();
      }
      co_return;
    };
    // The exception is dropped: `ended_` becomes true however the loop finished. It is set after
    // the last delay was stored, so a test that has seen ended() can read the full list.
    asio::co_spawn(asio::make_strand(io_), ops::run_loop(std::move(config), std::move(options)),
                   [this](std::exception_ptr) { ended_ = true; });
    // The thread starts after co_spawn has queued the loop. An io_context without work returns
    // from run() at once, and the loop would then never be run.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Link() {
    // Stopping makes run() return even while a connection is open or a stream is held. The join
    // must follow before the members go away, since the loop's thread uses them and destroying a
    // joinable std::thread terminates the program.
    io_.stop();
    thread_.join();
  }
  // Gives back a copy made under the lock, because the loop's thread may still be adding to the
  // vector.
  std::vector<std::chrono::seconds> delays() const {
    std::lock_guard lock(m_);
    return delays_;
  }
  bool ended() const { return ended_; }

 private:
  asio::io_context io_;
  mutable std::mutex m_;
  std::vector<std::chrono::seconds> delays_;
  // Atomic because the loop's thread sets it while the test's thread polls it without taking `m_`.
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The fields are the relay's URL, the gateway id, the secret and the local port that requests are
// replayed to. Tests that replay nothing pass port 1, as no server is needed there.
RelayClientConfig config_for(const FakeWebSocketServer& relay, uint16_t local_port) {
  return RelayClientConfig{relay.url(), "gw-test", "relay-secret-9d1f", local_port};
}

std::vector<relay::Frame> frames_of(const FakeWebSocketServer& relay) {
  return test::relay_frames(relay);
}
std::vector<relay::Frame> answer_to(const FakeWebSocketServer& relay, uint64_t id) {
  return test::relay_answer(relay, id);
}
// True for an end frame and for a failed frame alike, so tests that care which one came look at
// the last frame themselves.
bool answered(const FakeWebSocketServer& relay, uint64_t id) {
  return test::relay_answer_finished(answer_to(relay, id));
}
std::string b64(std::string_view s) {
  return test::relay_b64(s);
}
std::string body_of(const std::vector<relay::Frame>& frames) {
  return test::relay_answer_body(frames);
}

// Sends a request frame on the first connection once the link is up.
void forward(FakeWebSocketServer& relay, relay::Request request) {
  // A failed ASSERT leaves this helper only, not the test that called it; nothing is sent then,
  // and the caller fails at its own wait for the answer. The helper has to return void for ASSERT
  // to compile.
  ASSERT_TRUE(relay.wait_until([&] { return relay.connections() >= 1; }));
  // Goes out as soon as a connection exists, without a registered frame first: the link replays
  // requests whether or not its registration was acknowledged.
  relay.send(0, relay::encode_frame(relay::Frame{std::move(request)}));
}

TEST(RelayLinkUrl, FormsTheWebSocketUrlOfTheLink) {
  struct Case {
    const char* base;
    const char* link;
  };
  for (const auto& c : {Case{"https://relay.example.com/", "wss://relay.example.com/link"},
                        Case{"http://relay.local:8080", "ws://relay.local:8080/link"},
                        Case{"  https://relay.example.com///  ", "wss://relay.example.com/link"},
                        Case{"wss://relay.example.com/link", "wss://relay.example.com/link"},
                        Case{"wss://relay.example.com/link/", "wss://relay.example.com/link"},
                        Case{"ws://10.0.0.2/base", "ws://10.0.0.2/base/link"},
                        Case{"ftp://relay.example.com", "ftp://relay.example.com/link"}}) {
    RelayClientConfig config{c.base, "g", "s", 1};
    EXPECT_EQ(config.link_url(), c.link) << c.base;
  }
}

TEST(RelayClientConfigFromEnv, NeedsAllThreeVariablesNonBlank) {
  {
    // Each value carries blanks, a tab or a newline at its edges, and the config must hold the
    // trimmed text. The port comes from the argument, not from the environment.
    qv::test::ScopedEnv env{{"QUORVESSAN_WORLD_RELAY_URL", " https://relay.example.com "},
                            {"QUORVESSAN_WORLD_RELAY_SECRET", "\tsecret \n"},
                            {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", " gw-1"}};
    auto config = RelayClientConfig::from_env(18800);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->url, "https://relay.example.com");
    EXPECT_EQ(config->secret, "secret");
    EXPECT_EQ(config->gateway_id, "gw-1");
    EXPECT_EQ(config->port, 18800);
  }
  for (const char* missing :
       {"QUORVESSAN_WORLD_RELAY_URL", "QUORVESSAN_WORLD_RELAY_SECRET", "QUORVESSAN_WORLD_RELAY_GATEWAY_ID"}) {
    // Four ways of having no value, tried on each of the three variables: unset, empty, blanks,
    // and bytes that are not valid UTF-8. One such variable is enough for no config, even with the
    // other two in order.
    for (const char* value : {static_cast<const char*>(nullptr), "", "   ", "\xff\xfe"}) {
      qv::test::ScopedEnv env{{"QUORVESSAN_WORLD_RELAY_URL", "https://relay.example.com"},
                              {"QUORVESSAN_WORLD_RELAY_SECRET", "secret"},
                              {"QUORVESSAN_WORLD_RELAY_GATEWAY_ID", "gw-1"}};
      // Declared after `env`, so it overrides one of the three values just set and is undone
      // before them.
      qv::test::ScopedEnv blank(missing, value);
      EXPECT_FALSE(RelayClientConfig::from_env(18800)) << missing << " = " << (value ? value : "(unset)");
    }
  }
}

TEST(RelayReplayRules, RefusesTargetsThatCouldLeaveThePathAndDropsHopByHopHeaders) {
  struct PathCase {
    const char* path;
    bool allowed;
  };
  for (const auto& c :
       {PathCase{"/api/tasks?limit=5&x=%20", true}, PathCase{"/", true}, PathCase{"//twice", true},
        PathCase{"", false}, PathCase{"api/tasks", false}, PathCase{"http://evil.example/", false},
        PathCase{"@evil.example/x", false}, PathCase{"/a b", false}, PathCase{"/a\tb", false},
        PathCase{"/a\r\nHost: evil", false}, PathCase{"/a#frag", false}, PathCase{"/a\x7f", false},
        PathCase{"/a\x01", false}}) {
    EXPECT_EQ(ops::replay_path_allowed(c.path), c.allowed) << c.path;
  }
  // The mixed spellings show that case does not matter. The relay marker is in this list because
  // the link sets its own value, so one carried by a frame must not get through.
  for (const char* dropped :
       {"Host", "content-length", "Transfer-Encoding", "connection", "UPGRADE", "keep-alive", "te", "Trailer",
        "proxy-authorization", "Proxy-Connection", "x-quorvessan-relay"}) {
    EXPECT_FALSE(ops::replay_header_forwarded(dropped)) << dropped;
  }
  // Names are compared whole: "tea" and "proxy" pass although "te" and "proxy-authorization" are
  // dropped.
  for (const char* kept :
       {"authorization", "content-type", "accept", "x-request-id", "cookie", "tea", "proxy"}) {
    EXPECT_TRUE(ops::replay_header_forwarded(kept)) << kept;
  }
}

TEST(RelayLink, RegistersThenPingsAndAnswersThePingsOfTheRelay) {
  FakeWebSocketServer relay;
  // Created before the link so that lines logged during its first connection are caught as well.
  qv::test::LogCapture log("quorvessan_world::relay_client", spdlog::level::info);
  Link link(config_for(relay, 1));
  // Both messages arrive before the relay has sent anything, so the first ping does not wait for
  // the registration to be acknowledged.
  ASSERT_TRUE(relay.wait_until([&] { return relay.connections() == 1 && relay.messages(0).size() >= 2; }));
  EXPECT_EQ(relay.target(0), "/link");
  const auto first = relay.messages(0);
  // Compared as text, which fixes the key names and their order as well as the values.
  EXPECT_EQ(first[0], R"({"type":"register","gatewayId":"gw-test","secret":"relay-secret-9d1f"})");
  EXPECT_EQ(first[1], R"({"type":"ping"})");

  // The ping goes last on purpose. Its pong is the third message, and by then the acknowledgement,
  // the pong and the junk have been sent ahead of it on the same connection.
  relay.send(0, R"({"type":"registered","gateway_id":"gw-test"})");
  relay.send(0, R"({"type":"pong"})");
  relay.send(0, "not a frame");
  // The unknown key "note" must not make the frame unreadable.
  relay.send(0, R"({"type":"ping","note":"extra keys are fine"})");
  ASSERT_TRUE(relay.wait_until([&] { return relay.messages(0).size() >= 3; }));
  EXPECT_EQ(relay.messages(0)[2], R"({"type":"pong"})");
  // Only the ping was answered: one pong, nothing for the pong, the junk or the acknowledgement.
  ASSERT_TRUE(relay.wait_until([&] {
    return log.text().find("relay link established gateway_id=gw-test") != std::string::npos;
  })) << log.text();
  EXPECT_EQ(relay.messages(0).size(), 3u);
  EXPECT_EQ(log.text().find("relay-secret-9d1f"), std::string::npos);
}

TEST(RelayLink, ReplaysRequestsWithTheMarkerAndWithoutHopByHopHeaders) {
  FakeHttpServer local([](const qv::test::FakeRequest& r) {
    qv::test::FakeResponse answer;
    if (r.target == "/odd") {
      // Written out as raw bytes because this answer needs a repeated header, a tab inside a value
      // and a value with bytes above ASCII.
      answer.raw =
          "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
          "X-Accented: caf\xc3\xa9\r\nX-Tabbed: a\tb\r\nConnection: close\r\n\r\nok";
      return answer;
    }
    answer.content_type = "application/json";
    answer.body = R"({"ok":true})";
    return answer;
  });
  FakeWebSocketServer relay;
  Link link(config_for(relay, local.port()));

  // The frame mixes headers that must be dropped, replaced and kept. The Content-Length of 999 is
  // false: passed on, it would have the local server wait for bytes that do not come.
  forward(relay, relay::Request{1,
                                "POST",
                                "/api/things?x=1",
                                {{"Host", "evil.example"},
                                 {"Authorization", "Bearer abc"},
                                 {"Content-Type", "application/json"},
                                 {"Content-Length", "999"},
                                 {"Transfer-Encoding", "chunked"},
                                 {"Connection", "keep-alive, x-custom"},
                                 {"Proxy-Authorization", "Basic Zm9v"},
                                 {"X-Quorvessan-Relay", "forged"},
                                 {"X-Custom", "kept"}},
                                b64(R"({"name":"x"})")});
  ASSERT_TRUE(relay.wait_until([&] { return answered(relay, 1); }));
  auto frames = answer_to(relay, 1);
  // A complete answer has at least a response frame and an end frame. The number of chunks between
  // them is left open, so the body is compared after joining.
  ASSERT_GE(frames.size(), 2u);
  const auto* head = std::get_if<relay::Response>(&frames.front());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(std::holds_alternative<relay::End>(frames.back()));
  EXPECT_EQ(body_of(frames), R"({"ok":true})");

  ASSERT_EQ(local.requests().size(), 1u);
  const auto sent = local.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/things?x=1");
  EXPECT_EQ(sent.body, R"({"name":"x"})");
  // The Host of the frame is replaced by the address the link really connects to.
  EXPECT_EQ(sent.headers.at("host"), "127.0.0.1:" + std::to_string(local.port()));
  // Counted from the decoded body, whose text {"name":"x"} is 12 bytes long, and not taken from
  // the frame.
  EXPECT_EQ(sent.headers.at("content-length"), "12");
  EXPECT_EQ(sent.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(sent.headers.count("proxy-authorization"), 0u);
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer abc");
  // Kept although the Connection header of the frame names x-custom: replay_header_forwarded
  // decides by the header's own name and does not see the value of Connection.
  EXPECT_EQ(sent.headers.at("x-custom"), "kept");
  // The value "forged" is gone and the link's own "1" stands in its place.
  EXPECT_EQ(sent.headers.at("x-quorvessan-relay"), "1");

  // Repeated headers come back as pairs of their own; a value beyond visible ASCII is left out.
  forward(relay, relay::Request{2, "GET", "/odd", {}, ""});
  ASSERT_TRUE(relay.wait_until([&] { return answered(relay, 2); }));
  frames = answer_to(relay, 2);
  head = std::get_if<relay::Response>(&frames.front());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 201);
  relay::HeaderList cookies;
  bool accented = false;
  bool tabbed = false;
  // Names arrive in lower case although the server wrote them capitalised. The list keeps order
  // and repeats, so the two cookies stay apart.
  for (const auto& [name, value] : head->headers) {
    if (name == "set-cookie") cookies.emplace_back(name, value);
    accented |= name == "x-accented";
    tabbed |= name == "x-tabbed" && value == "a\tb";
  }
  EXPECT_EQ(cookies, (relay::HeaderList{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}));
  EXPECT_FALSE(accented);
  EXPECT_TRUE(tabbed);
  EXPECT_EQ(body_of(frames), "ok");
  // The marker is set even when the relay's frame did not carry it.
  ASSERT_EQ(local.requests().size(), 2u);
  EXPECT_EQ(local.requests()[1].headers.at("x-quorvessan-relay"), "1");
}

TEST(RelayLink, RefusesBadRequestsWithOneFailedFrameAndMakesNoRequest) {
  FakeHttpServer local([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "text/plain", "hi"};
  });
  FakeWebSocketServer relay;
  Link link(config_for(relay, local.port()));

  struct Case {
    uint64_t id;
    const char* method;
    const char* path;
    const char* message;
  };
  // The method must be a plain token: a blank inside, an empty text or a line break is refused.
  // The bad paths follow the rules of replay_path_allowed.
  const Case cases[] = {{10, "GE T", "/x", "bad method"},      {11, "", "/x", "bad method"},
                        {12, "GET\r\n", "/x", "bad method"},   {13, "GET", "x", "bad path"},
                        {14, "GET", "/a b", "bad path"},       {15, "GET", "/a#b", "bad path"},
                        {16, "GET", "/a\r\nX: y", "bad path"}, {17, "GET", "@evil.example/", "bad path"}};
  // All eight go out before the first answer is awaited, so answers may come in any order and are
  // matched by id.
  for (const auto& c : cases) forward(relay, relay::Request{c.id, c.method, c.path, {}, ""});
  for (const auto& c : cases) {
    ASSERT_TRUE(relay.wait_until([&] { return answered(relay, c.id); })) << c.id;
    // The whole answer is compared: a single failed frame, with no response frame ahead of it.
    EXPECT_EQ(answer_to(relay, c.id), (std::vector<relay::Frame>{relay::Failed{c.id, c.message}})) << c.id;
  }
  EXPECT_TRUE(local.requests().empty());

  // A body that is not canonical Base64 is left out; the request still goes.
  forward(relay, relay::Request{20, "PUT", "/unpadded", {}, "aGk"});
  ASSERT_TRUE(relay.wait_until([&] { return answered(relay, 20); }));
  // One request in total also confirms that none of the eight refused ones arrived late.
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(local.requests()[0].body, "");
  EXPECT_TRUE(std::holds_alternative<relay::End>(answer_to(relay, 20).back()));
}

TEST(RelayLink, AnswersEveryRequestWithFailedWhenTheGatewayIsNotListening) {
  // The server takes a free port and gives it up at the end of the block, which leaves a port
  // number that nobody listens on.
  uint16_t closed_port = 0;
  {
    FakeHttpServer gone([](const qv::test::FakeRequest&) { return qv::test::FakeResponse{}; });
    closed_port = gone.port();
  }
  FakeWebSocketServer relay;
  Link link(config_for(relay, closed_port));
  forward(relay, relay::Request{5, "GET", "/health", {}, ""});
  // The same id a second time: the link answers each frame on its own and does not treat the
  // repeat as a duplicate. Both failed frames are then found under id 5.
  forward(relay, relay::Request{5, "GET", "/health", {}, ""});
  ASSERT_TRUE(relay.wait_until([&] { return answer_to(relay, 5).size() == 2; }));
  for (const auto& f : answer_to(relay, 5)) {
    const auto* failed = std::get_if<relay::Failed>(&f);
    ASSERT_TRUE(failed);
    // The text comes from the failed connection and may differ between systems, so it is only
    // required to be there.
    EXPECT_FALSE(failed->message.empty());
  }
}

TEST(RelayLink, StreamsAnEventStreamPieceByPieceWhileItRuns) {
  FakeModelServer local;
  const std::string body = FakeModelServer::sse({"first", "second", "third"});
  // The cut falls just behind the blank line that ends the first event: "data: first" and two
  // newlines make 13 bytes, so the first piece is bytes 0 to 12.
  const size_t first_event = body.find("\n\n") + 2;
  // Shared and atomic because the model server's thread watches the flag while the test clears it.
  auto held = std::make_shared<std::atomic<bool>>(true);
  local.push(ModelReply::events(body).cut_at({first_event}).held_after_first_piece(held));
  FakeWebSocketServer relay;
  Link link(config_for(relay, local.port()));

  forward(relay, relay::Request{42, "GET", "/api/events", {{"Accept", "text/event-stream"}}, ""});
  // The first event is relayed while the local answer is still held open.
  ASSERT_TRUE(relay.wait_until([&] { return body_of(answer_to(relay, 42)) == "data: first\n\n"; }))
      << body_of(answer_to(relay, 42));
  auto frames = answer_to(relay, 42);
  const auto* head = std::get_if<relay::Response>(&frames.front());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  bool event_stream = false;
  // Compared by its beginning, since a charset parameter may follow the media type.
  for (const auto& [name, value] : head->headers)
    event_stream |= name == "content-type" && value.starts_with("text/event-stream");
  EXPECT_TRUE(event_stream);
  // No end frame may come while the server still holds the rest. A link that gathered the whole
  // body first would already have timed out at the wait above.
  EXPECT_FALSE(answered(relay, 42));

  held->store(false);
  ASSERT_TRUE(relay.wait_until([&] { return answered(relay, 42); }));
  frames = answer_to(relay, 42);
  EXPECT_TRUE(std::holds_alternative<relay::End>(frames.back()));
  EXPECT_EQ(body_of(frames), body);
}

// Ids (among `ids`) whose answer has begun, and those whose answer has ended.
std::pair<size_t, size_t> progress(const FakeWebSocketServer& relay) {
  // Sets of ids, so an id counts once however many frames carry it. A failed frame is counted in
  // neither number, which keeps refused requests out of both.
  std::set<uint64_t> begun;
  std::set<uint64_t> ended;
  for (const auto& f : frames_of(relay)) {
    if (const auto* r = std::get_if<relay::Response>(&f)) begun.insert(r->id);
    if (const auto* e = std::get_if<relay::End>(&f)) ended.insert(e->id);
  }
  return {begun.size(), ended.size()};
}

TEST(RelayLink, ReplaysAtMostTwoHundredFiftySixRequestsAtOnce) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  const std::string body = FakeModelServer::sse({"first", "second"});
  const size_t first_event = body.find("\n\n") + 2;
  // The handler refers to `body`, `first_event` and `held` by reference; they are declared before
  // the server and so outlive it.
  FakeModelServer local([&](const qv::test::FakeRequest&) {
    return ModelReply::events(body).cut_at({first_event}).held_after_first_piece(held);
  });
  FakeWebSocketServer relay;
  Link link(config_for(relay, local.port()));
  for (uint64_t id = 1; id <= ops::kMaxConcurrentReplays; ++id)
    forward(relay, relay::Request{id, "GET", "/s", {}, ""});
  // A response frame for every id shows that each replay has really started and holds its slot.
  // Without this wait the extra request could arrive before the slots are full.
  ASSERT_TRUE(relay.wait_until([&] { return progress(relay).first == ops::kMaxConcurrentReplays; }));

  // Every slot is taken by a stream still running: one more is refused at once.
  forward(relay, relay::Request{999, "GET", "/s", {}, ""});
  ASSERT_TRUE(relay.wait_until([&] { return answered(relay, 999); }));
  EXPECT_EQ(answer_to(relay, 999),
            (std::vector<relay::Frame>{relay::Failed{999, "too many requests in flight"}}));
  // The refusal ended none of the running streams.
  EXPECT_EQ(progress(relay).second, 0u);

  // Once they end, their slots are free again.
  held->store(false);
  // Waits for all the end frames before trying again, so that the next request does not meet slots
  // still in use.
  ASSERT_TRUE(relay.wait_until([&] { return progress(relay).second == ops::kMaxConcurrentReplays; }));
  forward(relay, relay::Request{1000, "GET", "/s", {}, ""});
  ASSERT_TRUE(relay.wait_until([&] { return answered(relay, 1000); }));
  // An end frame, not a failed one: the request was replayed. With the hold released its stream
  // runs through without a pause.
  EXPECT_TRUE(std::holds_alternative<relay::End>(answer_to(relay, 1000).back()));
}

TEST(RelayLink, WaitsTwoSecondsDoublingToSixtyAndNeverSetsTheDelayBack) {
  // Each connection registers and is closed by the relay at once; a refused connection counts the
  // same, and neither sets the delay back.
  FakeWebSocketServer relay(FakeWebSocketServer::Options{.close_after_first_message = true});
  qv::test::LogCapture log("quorvessan_world::relay_client");
  Link link(config_for(relay, 1), 8);
  // The relay serves only as a polling clock here; the condition is about the link.
  ASSERT_TRUE(relay.wait_until([&] { return link.ended(); }));
  using std::chrono::seconds;
  // Doubling from 2 gives 4, 8, 16 and 32; the next step would be 64 and is held at 60, where the
  // delay stays. Eight successful connections did not bring it back to 2.
  EXPECT_EQ(link.delays(), (std::vector<seconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                                                 seconds(60), seconds(60), seconds(60)}));
  ASSERT_EQ(relay.connections(), 8u);
  for (size_t i = 0; i < relay.connections(); ++i) {
    // Each new connection has to register again, as the relay keeps nothing for the link between
    // connections here.
    EXPECT_EQ(relay.messages(i).at(0),
              R"({"type":"register","gatewayId":"gw-test","secret":"relay-secret-9d1f"})");
  }
  EXPECT_NE(log.text().find("relay link closed; reconnecting"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("relay-secret-9d1f"), std::string::npos);

  // Nobody listening: each attempt fails, and the error is logged without the secret.
  uint16_t closed_port = 0;
  {
    FakeHttpServer gone([](const qv::test::FakeRequest&) { return qv::test::FakeResponse{}; });
    closed_port = gone.port();
  }
  qv::test::LogCapture failures("quorvessan_world::relay_client");
  RelayClientConfig refused{"http://127.0.0.1:" + std::to_string(closed_port), "gw-test", "relay-secret-9d1f",
                            1};
  Link failing(refused, 3);
  ASSERT_TRUE(relay.wait_until([&] { return failing.ended(); }));
  // A new loop starts from 2 seconds again; the delay belongs to one run of the loop.
  EXPECT_EQ(failing.delays(), (std::vector<seconds>{seconds(2), seconds(4), seconds(8)}));
  // The text is matched up to the address, since the port and the system's error message after it
  // vary.
  EXPECT_NE(failures.text().find("relay link failed; reconnecting error=connect 127.0.0.1"),
            std::string::npos)
      << failures.text();
  EXPECT_EQ(failures.text().find("relay-secret-9d1f"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway::relay_client_test
