// Graceful shutdown of the listener, in-process so a handler can be held in flight.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/src/server/http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::GatewayClient;

constexpr auto kBound = 15s;  // upper bound on every wait; never reached when things work

// A server on one io thread whose GET /slow waits until release() and GET /fast answers at once.
class HeldServer {
 public:
  HeldServer() : release_timer_(io_, std::chrono::steady_clock::time_point::max()) {
    auto bound = HttpServer::bind(io_, "127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().joined());
    server_ = std::move(*bound);
    Router router;
    router.get("/slow", Access::Public, [this](Request&) -> asio::awaitable<Response> {
      entered_.set_value();
      co_await release_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return text_response(200, "done");
    });
    router.get("/fast", Access::Public,
               [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "fast"); });
    server_->serve(std::make_shared<const Router>(std::move(router)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HeldServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return server_->port(); }
  HttpServer& server() { return *server_; }
  bool wait_entered() { return entered_.get_future().wait_for(kBound) == std::future_status::ready; }
  void release() {
    asio::post(io_, [this] { release_timer_.cancel(); });
  }

 private:
  asio::io_context io_;
  asio::steady_timer release_timer_;
  std::promise<void> entered_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST(HttpServerShutdown, InFlightRequestIsAnsweredIdleConnectionsDoNotHoldItUp) {
  HeldServer held;
  GatewayClient idle{held.port()};
  ASSERT_EQ(idle.get("/fast").status, 200);  // leaves a kept-alive connection open

  auto slow = std::async(std::launch::async, [&] { return GatewayClient{held.port()}.get("/slow"); });
  ASSERT_TRUE(held.wait_entered());

  std::promise<void> stopped;
  held.server().shutdown(kBound, [&] { stopped.set_value(); });
  held.release();

  auto reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(reply.header("Connection"), "close");
  ASSERT_EQ(stopped.get_future().wait_for(kBound), std::future_status::ready);
  // The listener is closed: a new connection is refused.
  EXPECT_THROW(GatewayClient{held.port()}.get("/fast"), std::runtime_error);
}

TEST(HttpServerShutdown, GracePeriodBoundsAHandlerThatNeverFinishes) {
  HeldServer held;
  auto slow = std::async(std::launch::async, [&] { return GatewayClient{held.port()}.get("/slow"); });
  ASSERT_TRUE(held.wait_entered());

  std::promise<void> stopped;
  held.server().shutdown(10ms, [&] { stopped.set_value(); });
  ASSERT_EQ(stopped.get_future().wait_for(kBound), std::future_status::ready);
  // The held connection was closed instead of answered.
  EXPECT_THROW(slow.get(), std::runtime_error);
}

// Connects to the loopback `port` and hangs up at once; whether the connection was made.
bool connect_and_hang_up(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool made = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return made;
}

// The stop takes what waits in the listener's queue when it begins, not what keeps arriving: a flood
// of connections at that moment once kept the listener open, and the stop waiting, as long as it lasted.
TEST(HttpServerShutdown, AFloodOfConnectionsDoesNotHoldTheListenerOpen) {
  HeldServer held;
  std::atomic<bool> flooding{true};
  std::atomic<long> made{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 12; ++i) {
    flood.emplace_back([&] {
      while (flooding) {
        if (connect_and_hang_up(held.port())) ++made;
      }
    });
  }
  ASSERT_TRUE(qv::test::eventually([&] { return made.load() > 200; }));
  std::promise<void> stopped;
  held.server().shutdown(10ms, [&] { stopped.set_value(); });
  const bool stopped_in_time = stopped.get_future().wait_for(kBound) == std::future_status::ready;
  flooding = false;
  for (auto& t : flood) t.join();
  EXPECT_TRUE(stopped_in_time);
  EXPECT_FALSE(connect_and_hang_up(held.port()));
}

}  // namespace
}  // namespace qv::gateway
