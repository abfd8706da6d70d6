// Answers whose body is produced while it is sent: chunked on HTTP/1.1 (the connection then serves
// the next request), delimited by the connection's end on HTTP/1.0, and a producer told the client
// is gone once a write fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/src/server/body_stream.hpp"
#include "gateway/src/server/http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using test::GatewayClient;

// Yields its pieces in order, with a short pause before each, then ends; or, endless, a piece every
// few milliseconds for ever. Notes its own destruction.
class Pieces : public BodyStream {
 public:
  Pieces(std::vector<std::string> pieces, bool endless, std::shared_ptr<std::atomic<bool>> destroyed)
      : pieces_(std::move(pieces)), endless_(endless), destroyed_(std::move(destroyed)) {}
  ~Pieces() override { destroyed_->store(true); }
  asio::awaitable<std::optional<std::string>> next_chunk() override {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
    if (endless_) co_return std::string(1024, 'x');
    if (next_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  bool endless_;
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

class StreamingServer {
 public:
  StreamingServer() {
    auto bound = HttpServer::bind(io_, "127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().joined());
    server_ = std::move(*bound);
    Router router;
    router.get("/lines", Access::Public, [this](Request&) -> asio::awaitable<Response> {
      Response r;
      r.content_type = "application/x-ndjson";
      r.headers.set("Content-Length", "999");  // the frame frames a stream itself
      r.stream =
          std::make_shared<Pieces>(std::vector<std::string>{"a\n", "", "bb\n"}, false, finite_destroyed);
      co_return r;
    });
    router.get("/endless", Access::Public, [this](Request&) -> asio::awaitable<Response> {
      Response r;
      r.stream = std::make_shared<Pieces>(std::vector<std::string>{}, true, endless_destroyed);
      co_return r;
    });
    router.get("/plain", Access::Public,
               [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "plain"); });
    server_->serve(std::make_shared<const Router>(std::move(router)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StreamingServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

  std::shared_ptr<std::atomic<bool>> finite_destroyed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> endless_destroyed = std::make_shared<std::atomic<bool>>(false);

 private:
  asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(StreamedAnswer, ChunkedOnHttp11AndTheConnectionServesTheNextRequest) {
  StreamingServer server;
  GatewayClient client{server.port()};
  for (int i = 0; i < 2; ++i) {
    auto reply = client.request("GET", "/lines");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "a\nbb\n");
    EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(reply.has_header("Content-Length"));
    EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  }
  EXPECT_EQ(client.request("GET", "/plain").body, "plain");
  EXPECT_EQ(client.connections_opened(), 1);
  EXPECT_TRUE(server.finite_destroyed->load());

  // HEAD sends the head only and drops the stream.
  auto head = client.request("HEAD", "/lines");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(StreamedAnswer, Http10BodyEndsWithTheConnection) {
  StreamingServer server;
  const int fd = connect_to(server.port());
  const std::string request = "GET /lines HTTP/1.0\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const std::string answer = read_to_end(fd);
  ::close(fd);
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer;
  const std::string head = answer.substr(0, head_end);
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(answer.substr(head_end + 4), "a\nbb\n");
}

TEST(StreamedAnswer, AClientThatLeavesEndsTheProducer) {
  StreamingServer server;
  const int fd = connect_to(server.port());
  const std::string request = "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[256];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(qv::test::eventually([&] { return server.endless_destroyed->load(); }));
}

}  // namespace
}  // namespace qv::gateway
