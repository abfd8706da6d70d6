/*
 * Runs HttpClient against a FakeModelServer on loopback, through send, which answers the whole
 * body at once, and open_stream, which hands the body over piece by piece. A test queues its
 * replies with push before it sends, because the server gives them out in that order. It then runs
 * the client's coroutine to its end and compares the result with what the server recorded. A
 * failed call and a body that broke off are kept apart throughout: the first is the error of the
 * Result, the second a body_error beside a valid status or an error from a later read.
 */
#include "common/http_client.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/fake_model_server.hpp"
#include "testing/growing_limit.hpp"
#include "testing/run_coro.hpp"
#include "testing/waits.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeModelServer;
using test::ModelReply;
using test::run_coro;

// Returned by value, so a test can tighten its own copy without touching the others. The bounds
// are there to end a hanging test, not to be reached.
HttpLimits quick_limits() {
  HttpLimits limits;
  limits.connect_timeout = 2s;
  limits.total_timeout = 5s;
  return limits;
}

// A loopback port with nothing listening on it.
uint16_t closed_port() {
  // Binding to port 0 makes the system pick a free port. The acceptor closes on return, after its
  // port number has been read.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// What a stream gave up to its end or its failure. Pieces read before an error are kept, so a test
// can check both.
struct Read {
  std::vector<std::string> pieces;
  std::optional<Error> error;
  std::string all() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
};

// Reads until the stream ends or fails; error stays empty only for a proper end.
asio::awaitable<Read> read_all(HttpStream& stream) {
  Read r;
  while (true) {
    auto piece = co_await stream.read();
    if (!piece) {
      r.error = piece.error();
      break;
    }
    // A successful read without a piece is the end of the body. In the next line the first
    // dereference opens the Result, the second the optional inside it.
    if (!*piece) break;
    r.pieces.push_back(**piece);
  }
  co_return r;
}

TEST(HttpClient, SendsTheRequestAndAnswersTheWholeResponse) {
  FakeModelServer server;
  server.push(ModelReply::json("{\"ok\":true}", 201));
  HttpClient client;
  auto answer = run_coro(client.send({"POST",
                                      server.base_url() + "/v1/things?x=1",
                                      {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                                      "{\"a\":1}"},
                                     quick_limits()));
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "{\"ok\":true}");
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_FALSE(answer->body_error);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/things?x=1");
  EXPECT_EQ(got[0].headers["authorization"], "Bearer k");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
  // With an Expect: 100-continue header the client would wait for the server's go-ahead before
  // sending the body.
  EXPECT_FALSE(got[0].headers.contains("expect"));
}

// The Result holds a value even for a 503, so callers have to look at the status themselves.
TEST(HttpClient, AnErrorStatusIsAnAnswerNotAFailure) {
  FakeModelServer server;
  server.push(ModelReply::text(503, "busy"));
  HttpClient client;
  auto answer = run_coro(client.send({"GET", server.base_url() + "/", {}, ""}, quick_limits()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "busy");
}

TEST(HttpClient, FailsWhenNoAnswerArrives) {
  HttpClient client;
  struct Case {
    std::string url;
    HttpHeaders headers;
    std::string expected_part;
  };
  // A refused connection, a URL without a host, a scheme other than HTTP, and a header value with
  // a line break, which would begin a second header line if it were written out as it is.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", {}, "127.0.0.1"},
      {"/chat/completions", {}, ""},
      {"ftp://127.0.0.1/file", {}, ""},
      {"http://127.0.0.1:1/", {{"Authorization", "Bearer secret\r\nX-Injected: 1"}}, "not a valid header"},
  };
  for (const auto& c : cases) {
    auto answer = run_coro(client.send({"GET", c.url, c.headers, ""}, quick_limits()));
    ASSERT_FALSE(answer) << c.url;
    EXPECT_NE(answer.error().joined().find(c.expected_part), std::string::npos) << answer.error().joined();
    // The rejected header value must not be repeated in the error text, since it can hold a
    // credential.
    EXPECT_EQ(answer.error().joined().find("secret"), std::string::npos);
  }
}

TEST(HttpClient, TheAddressPolicyIsAskedBeforeConnecting) {
  FakeModelServer server;
  server.push(ModelReply::json("should not be reached"));
  HttpClient client;
  HttpLimits limits = quick_limits();
  std::vector<std::string> asked;
  // Notes each question and refuses it. Comparing the whole list afterwards also proves that the
  // policy was asked exactly once, with the resolved port.
  limits.address_policy = [&](std::string_view ip, uint16_t port) {
    asked.push_back(std::string(ip) + ":" + std::to_string(port));
    return false;
  };
  auto answer = run_coro(client.send({"GET", server.base_url() + "/", {}, ""}, limits));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "connecting to the address 127.0.0.1 is not allowed");
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ABodyCutByTheTotalTimeOutOrTheSizeBoundKeepsTheStatus) {
  FakeModelServer server;
  HttpClient client;
  HttpLimits limits = quick_limits();
  // The bound counts only once the head has come (a loaded machine may take longer to get there).
  Result<HttpResponse> stalled = fail("not sent");
  // Each try queues its own stalling reply and sends a new request. A limit that runs out before
  // the head arrives gives a failed Result, so the callback returns false; one that runs out
  // inside the body gives a value with body_error set, which is the case wanted here.
  qv::test::with_growing_limit(300ms, [&](std::chrono::milliseconds limit) {
    server.push(ModelReply::json("{\"partial\": true}").stall_after_bytes(5));
    limits.total_timeout = limit;
    stalled = run_coro(client.send({"GET", server.base_url() + "/", {}, ""}, limits));
    return stalled.has_value();
  });
  ASSERT_TRUE(stalled) << stalled.error().joined();
  EXPECT_EQ(stalled->status, 200);
  EXPECT_EQ(stalled->body, "");
  ASSERT_TRUE(stalled->body_error);

  server.push(ModelReply::json(std::string(4096, 'x')));
  // Puts back the longer total time-out; the short one left from above could cut this answer
  // before the size bound does. The body of 4096 bytes then passes the bound of 1000.
  limits = quick_limits();
  limits.max_body_bytes = 1000;
  auto large = run_coro(client.send({"GET", server.base_url() + "/", {}, ""}, limits));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  ASSERT_TRUE(large->body_error);
  EXPECT_EQ(large->body_error->message(), "the answer body is larger than 1000 bytes");
}

TEST(HttpClient, AStreamDeliversTheBodyAsItArrives) {
  FakeModelServer server;
  const std::string body = "line one\nline tw\xC3\xA9\nthree";
  // The server holds the rest back until the first piece has been read: it arrived on its own.
  auto held = std::make_shared<std::atomic<bool>>(true);
  server.push(ModelReply::events(body).cut_at({3, 14, 15, 20}, 5ms).held_after_first_piece(held));
  HttpClient client;
  HttpLimits limits = quick_limits();
  limits.idle_timeout = 2s;
  auto stream = run_coro(client.open_stream({"POST", server.base_url() + "/s", {}, "{}"}, limits));
  ASSERT_TRUE(stream) << stream.error().joined();
  EXPECT_EQ((*stream)->status(), 200);
  auto first = run_coro((*stream)->read());
  ASSERT_TRUE(first && *first) << (first ? "end of stream" : first.error().joined());
  EXPECT_EQ(**first, body.substr(0, 3));
  // Has to come after the first read and before read_all: until the flag is cleared the server
  // sends nothing more, and read_all would run into the idle time-out.
  held->store(false);
  auto read = run_coro(read_all(**stream));
  EXPECT_FALSE(read.error);
  // Only the joined bytes are compared, as TCP may merge or split the later pieces.
  EXPECT_EQ(**first + read.all(), body);
}

TEST(HttpClient, AStreamFailsWhenTheServerStallsOrClosesEarly) {
  FakeModelServer server;
  // Nine bytes are exactly the first event, "data: 1" and two line feeds, so both streams deliver
  // one whole event before they fail.
  server.push(ModelReply::events("data: 1\n\ndata: 2\n\n").stall_after_bytes(9));
  server.push(ModelReply::events("data: 1\n\ndata: 2\n\n").close_after_bytes(9));
  HttpClient client;
  HttpLimits limits = quick_limits();
  limits.idle_timeout = 200ms;
  limits.total_timeout = 1ms;  // streams ignore it

  auto stalled = run_coro(client.open_stream({"GET", server.base_url() + "/", {}, ""}, limits));
  ASSERT_TRUE(stalled);
  auto read = run_coro(read_all(**stalled));
  EXPECT_EQ(read.all(), "data: 1\n\n");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message(), "no data from the server for 200 ms");
  // The stream object is still alive here, so it is the idle time-out itself that gave up the
  // connection.
  EXPECT_TRUE(server.wait_for_dropped(1));

  auto closed = run_coro(client.open_stream({"GET", server.base_url() + "/", {}, ""}, limits));
  ASSERT_TRUE(closed);
  read = run_coro(read_all(**closed));
  EXPECT_EQ(read.all(), "data: 1\n\n");
  EXPECT_TRUE(read.error);
}

TEST(HttpClient, DroppingAStreamStopsItsTransfer) {
  FakeModelServer server;
  server.push(ModelReply::events("data: 1\n\ndata: 2\n\n").stall_after_bytes(9));
  HttpClient client;
  {
    auto stream = run_coro(client.open_stream({"GET", server.base_url() + "/", {}, ""}, quick_limits()));
    ASSERT_TRUE(stream);
    // Reading a piece first makes sure the transfer is under way when the stream is destroyed at
    // the closing brace.
    auto first = run_coro((*stream)->read());
    ASSERT_TRUE(first && *first);
  }
  EXPECT_TRUE(server.wait_for_dropped(1));
}

TEST(HttpClient, ASlowReaderGetsEveryByteInOrder) {
  FakeModelServer server;
  std::string body;
  // Numbered lines, a little over 3 MiB in all, make a lost, repeated or swapped stretch show up
  // in the comparison.
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + "\n";
  server.push(ModelReply::lines(body).cut_at({1000, 500000, 1500000}));
  HttpClient client;
  HttpLimits limits = quick_limits();
  limits.idle_timeout = 2s;
  auto stream = run_coro(client.open_stream({"GET", server.base_url() + "/", {}, ""}, limits));
  ASSERT_TRUE(stream);
  // The stream comes in as a parameter because a coroutine lambda's captures live in the lambda
  // object, not in the coroutine's frame. The pause of 300 ms stays well below the idle time-out
  // of 2 s.
  auto read = run_coro([](HttpStream& s) -> asio::awaitable<Read> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);  // let the transfer run ahead and pause
    co_return co_await read_all(s);
  }(**stream));
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.all(), body);
}

TEST(HttpClient, CancellingTheAwaitingCoroutineStopsAWholeBodyCall) {
  FakeModelServer server;
  server.push(ModelReply::json("{\"slow\": true}").stall_after_bytes(3));
  HttpClient client;
  asio::io_context io;
  asio::cancellation_signal stop;
  std::optional<Result<HttpResponse>> outcome;
  // The slot bound to the completion handler is how co_spawn passes a signal on to the running
  // coroutine. An outcome still empty after io.run() would mean that the handler was never called.
  asio::co_spawn(io, client.send({"GET", server.base_url() + "/", {}, ""}, quick_limits()),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, Result<HttpResponse> r) {
                   outcome.emplace(std::move(r));
                 }));
  // Cancelled once the server has the request and is answering (its answer stalls after three bytes),
  // or when a wait's bound has passed without it.
  asio::steady_timer timer(io);
  const auto give_up = std::chrono::steady_clock::now() + qv::test::patience();
  // Polls every 10 ms by handing itself to the timer again, so it needs a named std::function that
  // outlives io.run(). The emit then happens on the thread that runs the coroutine, which matters
  // because a cancellation signal is not thread-safe.
  std::function<void(boost::system::error_code)> once_asked = [&](boost::system::error_code) {
    if (server.requests().empty() && std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(10ms);
      timer.async_wait(once_asked);
      return;
    }
    stop.emit(asio::cancellation_type::terminal);
  };
  once_asked({});
  io.run();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "the request was cancelled");
  EXPECT_TRUE(server.wait_for_dropped(1));
}

// A code without a known phrase keeps its number and gets a placeholder text.
TEST(HttpStatusText, NamesTheReasonPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace qv
