// The WebSocket client against a loopback WebSocket server, and on wss against `openssl s_server`
// with a certificate made for the test: an untrusted certificate and a certificate for another
// name both stop the connection in the TLS handshake.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/process.hpp"
#include "common/websocket_client.hpp"
#include "testing/fake_websocket_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

// POSIX leaves this declaration to the program. TlsServer hands it to posix_spawnp so that the
// child gets the environment of the test.
extern char** environ;

namespace qv::websocket_client_test {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;

// The URL and the options are taken by value so that they live in the coroutine frame. References
// to a caller's temporaries could dangle once the coroutine suspends.
asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> open(std::string url,
                                                               WebSocketOptions options = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto opened = co_await WebSocketClient::connect(executor, url, options);
  co_return opened;
}

// Binding to port 0, left by the zeroed address, lets the kernel pick a free port, and getsockname
// reads it back. Nothing holds the port once the socket is closed, so callers use it right away.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A bare TCP connect, closed without a TLS handshake: it shows that something listens on the port,
// not that TLS works.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(WebSocketClient, ExchangesMessagesWithTheServer) {
  qv::test::FakeWebSocketServer server;
  // The lambda's captures live in a temporary that lasts until the end of this whole statement, so
  // the coroutine must have finished by the time run_coro returns.
  run_coro([&]() -> asio::awaitable<void> {
    // Named first: g++ 12 may destroy a temporary inside a co_await expression twice.
    std::string url = server.url("/socket?x=1");
    WebSocketOptions options;
    auto ws = co_await open(std::move(url), std::move(options));
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().joined());
    // The ASSERT macros use a plain return, which a coroutine may not contain, hence EXPECT
    // followed by co_return.
    if (!ws) co_return;
    auto sent = co_await (*ws)->write_text(R"({"hello":1})");
    EXPECT_TRUE(sent);
    // A finished write does not mean that the server has read the message. Waiting for it comes
    // first because messages(0)[0] is indexed below.
    EXPECT_TRUE(
        server.wait_until([&] { return server.connections() == 1 && server.messages(0).size() == 1; }));
    EXPECT_EQ(server.target(0), "/socket?x=1");
    EXPECT_EQ(server.messages(0)[0], R"({"hello":1})");
    server.send(0, "back");
    auto got = co_await (*ws)->read();
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->data, "back");
      EXPECT_FALSE(got->binary);
    }
    // A close by the peer reaches the reader as an error with the exact message "closed", not as
    // an empty message.
    server.close(0);
    auto closed = co_await (*ws)->read();
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error().message(), "closed");
    }
  }());
}

TEST(WebSocketClient, RefusesUnusableUrlsAndKeepsThePathOutOfErrors) {
  struct Case {
    std::string url;
    std::string error_part;
  };
  // The port was just released, so the connect in the last case is expected to be refused. That
  // error should name the host but not the key in the query.
  const uint16_t closed = free_port();
  const std::vector<Case> cases = {
      {"https://relay.example.com/link", "ws:// or wss://"},
      {"relay.example.com/link", "not a valid absolute URL"},
      {"ws://user:pw@127.0.0.1:1/link", "user name or password"},
      {"ws://127.0.0.1:" + std::to_string(closed) + "/link?key=sk-do-not-show", "connect 127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto ws = run_coro(open(c.url));
    ASSERT_FALSE(ws) << c.url;
    EXPECT_NE(ws.error().joined().find(c.error_part), std::string::npos) << ws.error().joined();
    EXPECT_EQ(ws.error().joined().find("sk-do-not-show"), std::string::npos);
    // This runs for every case, so no expected error text may itself contain "pw".
    EXPECT_EQ(ws.error().joined().find("pw"), std::string::npos);
  }
}

// `openssl s_server` answering plain HTTP over TLS with a certificate for "localhost" only.
class TlsServer {
 public:
  // Makes the key and certificate, starts the server as a child process and returns once its port
  // accepts connections or the wait gives up.
  explicit TlsServer(const qv::test::TempDir& dir) : cert_(dir.path() / "cert.pem") {
    const auto key = dir.path() / "key.pem";
    ProcessOptions make;
    make.program = "openssl";
    // The certificate is self-signed, so the same file can later serve as the trusted CA. Without
    // -nodes the key would be encrypted and openssl would want a passphrase.
    make.args = {"req",     "-x509",      "-newkey",       "rsa:2048",     "-nodes",
                 "-keyout", key.string(), "-out",          cert_.string(), "-days",
                 "1",       "-subj",      "/CN=localhost", "-addext",      "subjectAltName=DNS:localhost"};
    make.timeout = std::chrono::seconds(60);
    auto made = run_process_blocking(make);
    if (!made || !made->success()) throw std::runtime_error("openssl req failed");
    port_ = free_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"openssl", "s_server", "-quiet",       "-www", "-accept",
                                     accept,    "-cert",    cert_.string(), "-key", key.string()};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn. The
    // list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Throwing from the constructor means the destructor does not run. That matters because kill
    // with the initial pid of -1 would signal every process this user may signal.
    if (spawned != 0) throw std::runtime_error("openssl s_server did not start");
    EXPECT_TRUE(qv::test::eventually([&] { return accepts(port_); })) << "openssl s_server never listened";
  }
  // SIGKILL cannot be ignored, so the wait ends, and it reaps the child instead of leaving a
  // zombie.
  ~TlsServer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  uint16_t port() const { return port_; }
  std::string cert() const { return cert_.string(); }

 private:
  std::filesystem::path cert_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(WebSocketClient, ChecksTheCertificateAndTheHostNameOnWss) {
  // Declared before the server, so it is destroyed after it: the child is gone before its
  // certificate and key are removed.
  qv::test::TempDir dir;
  TlsServer server(dir);
  const std::string port = std::to_string(server.port());

  // Not signed by anything the system trusts.
  auto untrusted = run_coro(open("wss://localhost:" + port + "/link"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().joined().find("TLS handshake with localhost"), std::string::npos)
      << untrusted.error().joined();
  // The cause alone, without the host, for callers that may not show it.
  EXPECT_NE(untrusted.error().chain().back().find("certificate verify failed"), std::string::npos)
      << untrusted.error().joined();
  // joined() names the host, but the innermost cause must not.
  EXPECT_EQ(untrusted.error().chain().back().find("localhost"), std::string::npos)
      << untrusted.error().joined();

  WebSocketOptions trusting;
  trusting.ca_file = server.cert();
  // Trusted, but made for another name.
  auto wrong_name = run_coro(open("wss://127.0.0.1:" + port + "/link", trusting));
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().joined().find("TLS handshake with 127.0.0.1"), std::string::npos)
      << wrong_name.error().joined();

  // Trusted and the right name: TLS passes, and the plain web server then refuses the upgrade.
  auto right = run_coro(open("wss://localhost:" + port + "/link", trusting));
  ASSERT_FALSE(right);
  EXPECT_NE(right.error().joined().find("websocket upgrade at localhost"), std::string::npos)
      << right.error().joined();
}

}  // namespace
}  // namespace qv::websocket_client_test
