// The proxy a launched browser sends every connection through: what it admits, what it refuses
// (answered 403, logged as blocked, nothing reaches the server), and how it forwards.

#include "tools/browser/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/fake_http_server.hpp"
#include "testing/waits.hpp"
#include "tools/browser/policy.hpp"

namespace qv::tools::browser {
namespace {

namespace asio = boost::asio;

// A proxy served on a thread of its own, as the gateway's runtime serves it.
struct RunningProxy {
  explicit RunningProxy(std::shared_ptr<Interceptor> i) : interceptor(std::move(i)) {
    auto started = PolicyProxy::start(ctx.get_executor(), interceptor);
    if (!started) throw std::runtime_error(started.error().joined());
    proxy = *started;
  }
  ~RunningProxy() {
    proxy.reset();
    work.reset();
    thread.join();
  }
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread{[this] { ctx.run(); }};
  std::shared_ptr<Interceptor> interceptor;
  std::shared_ptr<PolicyProxy> proxy;
};

// A blocking client of the proxy.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // What arrives until `until` is seen, the peer closes, or as long as a wait lasts passes without a
  // byte.
  std::string read(std::string_view until = {}) {
    std::string out;
    char buf[4096];
    while (until.empty() || out.find(until) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(qv::test::patience().count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

std::shared_ptr<Interceptor> interceptor(bool loopback, DomainList denied = {}) {
  NavigationGuard guard;
  guard.addresses.allow_loopback = loopback;
  auto i = std::make_shared<Interceptor>(guard);
  i->set_policy(std::nullopt, std::move(denied));
  return i;
}

// A listening socket that only counts: a connection made to it waits in its backlog.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(BrowserProxy, RefusesWhatThePolicyRefusesBeforeAnythingIsDialled) {
  Listener fixture;
  const std::string hostport = "127.0.0.1:" + std::to_string(fixture.port());
  const std::string port = std::to_string(fixture.port());
  struct Case {
    const char* why;
    bool loopback;
    DomainList denied;
    std::string request;
    std::string logged;
  };
  const Case cases[] = {
      {"a loopback address without the test switch",
       false,
       {},
       "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n",
       hostport},
      {"a name that resolves to loopback",
       false,
       {},
       "CONNECT localhost:" + port + " HTTP/1.1\r\n\r\n",
       "localhost:" + port},
      {"an IPv4-mapped loopback address",
       false,
       {},
       "CONNECT [::ffff:127.0.0.1]:" + port + " HTTP/1.1\r\n\r\n",
       "[::ffff:127.0.0.1]:" + port},
      {"a plain request to a loopback address",
       false,
       {},
       "GET http://" + hostport + "/x HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n",
       "http://" + hostport + "/x"},
      {"a denied host, test switch on",
       true,
       {"127.0.0.1"},
       "CONNECT " + hostport + " HTTP/1.1\r\n\r\n",
       hostport},
      {"a WebSocket handshake to a denied host",
       true,
       {"127.0.0.1"},
       "GET http://" + hostport + "/socket HTTP/1.1\r\nHost: " + hostport +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "http://" + hostport + "/socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RunningProxy proxy(interceptor(c.loopback, c.denied));
    Client client(proxy.proxy->port());
    client.send(c.request);
    EXPECT_TRUE(client.read("\r\n\r\n").starts_with("HTTP/1.1 403 ")) << c.request;
    const BlockedLog log = proxy.interceptor->take_blocked();
    EXPECT_EQ(log.urls, std::vector<std::string>{c.logged});
  }
  EXPECT_FALSE(fixture.connected());
}

TEST(BrowserProxy, ForwardsWhatThePolicyAdmits) {
  test::FakeHttpServer fixture([](const test::FakeRequest& r) {
    test::FakeResponse answer{200, "text/plain", "got " + r.target + " " + r.body};
    // An answer that would leave the connection open for more.
    if (r.target == "/keep")
      answer.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nkept";
    return answer;
  });
  const std::string hostport = "127.0.0.1:" + std::to_string(fixture.port());
  RunningProxy proxy(interceptor(true));

  {  // A tunnel: the bytes after the proxy's answer are the server's.
    Client client(proxy.proxy->port());
    client.send("CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n");
    EXPECT_EQ(client.read("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
    client.send("GET /inner HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n");
    const std::string answer = client.read();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("got /inner ")) << answer;
  }
  {  // A plain request goes on in origin form without the proxy's fields; what follows its body (a
     // second request sent on the same connection) goes nowhere, and the answer closes.
    Client client(proxy.proxy->port());
    client.send("POST http://" + hostport + "/page?q=1 HTTP/1.1\r\nHost: " + hostport +
                "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"
                "GET http://" +
                hostport + "/second HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n");
    const std::string answer = client.read();
    EXPECT_TRUE(answer.ends_with("got /page?q=1 hello")) << answer;
  }
  {
    Client client(proxy.proxy->port());
    client.send("GET http://" + hostport + "/keep HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n");
    const std::string answer = client.read();
    EXPECT_EQ(
        answer,
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\nProxy-Connection: close\r\n\r\nkept");
  }
  const auto seen = fixture.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/page?q=1");
  EXPECT_EQ(seen[1].headers.count("proxy-connection"), 0u);
  EXPECT_EQ(seen[1].headers.at("connection"), "close");
  EXPECT_EQ(seen[2].target, "/keep");
  EXPECT_TRUE(proxy.interceptor->take_blocked().urls.empty());

  // What the proxy cannot read as a proxied request is refused without dialling anything.
  const std::pair<std::string, const char*> refused[] = {
      {"GET /relative HTTP/1.1\r\n\r\n", "400"},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "400"},
      {"GET https://" + hostport + "/ HTTP/1.1\r\n\r\n", "400"},
      {"nonsense\r\n\r\n", "400"},
      {"POST http://" + hostport + "/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"POST http://" + hostport + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       "411"},
  };
  for (const auto& [bad, status] : refused) {
    Client client(proxy.proxy->port());
    client.send(bad);
    EXPECT_TRUE(client.read("\r\n\r\n").starts_with(std::string("HTTP/1.1 ") + status + " ")) << bad;
  }
  EXPECT_EQ(fixture.requests().size(), 3u);

  // A name without an address has nothing to dial: a failure, not a refusal of the policy.
  Client client(proxy.proxy->port());
  client.send("CONNECT name.invalid:443 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.read("\r\n\r\n").starts_with("HTTP/1.1 502 "));
  EXPECT_TRUE(proxy.interceptor->take_blocked().urls.empty());
}

}  // namespace
}  // namespace qv::tools::browser
