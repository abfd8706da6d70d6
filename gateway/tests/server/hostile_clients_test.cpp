// The HTTP frame against clients that misbehave on purpose, through the real program: malformed
// framing, oversized heads, slow or silent peers, floods of connections and unauthenticated bodies.
// Each test speaks raw bytes over loopback sockets, since a well-behaved client cannot send them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;

// One client socket speaking whatever bytes a test gives it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const std::string why = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect: " + why);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends as much of `bytes` as the peer takes before `deadline`; the count sent.
  std::size_t send(std::string_view bytes, Clock::duration within = qv::test::patience()) {
    const auto deadline = Clock::now() + within;
    std::size_t sent = 0;
    while (sent < bytes.size() && Clock::now() < deadline) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait(POLLOUT, deadline);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    return sent;
  }

  // Everything received until the peer closes (or resets) the connection, or nullopt when it is still
  // open at the deadline. What arrived so far is kept in `received()` either way.
  std::optional<std::string> read_until_closed(Clock::duration within = qv::test::patience()) {
    const auto deadline = Clock::now() + within;
    while (true) {
      char chunk[16 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return received_;
      } else if (!wait(POLLIN, deadline)) {
        return std::nullopt;
      }
    }
  }

  // Reads until `text` has arrived; false when the deadline passes or the peer closes first.
  bool read_until(std::string_view text, Clock::duration within = qv::test::patience()) {
    const auto deadline = Clock::now() + within;
    while (received_.find(text) == std::string::npos) {
      char chunk[16 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;
      } else if (!wait(POLLIN, deadline)) {
        return false;
      }
    }
    return true;
  }

  const std::string& received() const { return received_; }

 private:
  bool wait(short events, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }

  int fd_ = -1;
  std::string received_;
};

int count_answers(std::string_view received) {
  int n = 0;
  for (auto at = received.find("HTTP/1.1 "); at != std::string_view::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

std::string status_line(std::string_view received) {
  return std::string(received.substr(0, received.find("\r\n")));
}

// Connections to 127.0.0.1:`port` that the kernel holds for the listener to accept (the listening
// socket's receive queue in /proc/net/tcp); -1 when no such listener shows.
int waiting_to_be_accepted(std::uint16_t port) {
  std::istringstream table(qv::read_file("/proc/net/tcp").value_or(std::string()));
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local || state != "0A") continue;  // 0A: listening
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return static_cast<int>(std::stoul(queues.substr(colon + 1), nullptr, 16));
  }
  return -1;
}

constexpr std::string_view kToken = "tok-hostile-1234567890";

// A gateway with a known token and, when given, `gateway_keys` in the [gateway] section of its
// configuration file.
GatewayProcess start_gateway(GatewayOptions options = {}, const qv::test::TempDir* dir = nullptr,
                             const std::string& gateway_keys = {}) {
  options.env.emplace_back("GATEWAY_AUTH_TOKEN", std::string(kToken));
  if (dir) {
    const std::string config =
        dir->write("quorvessan_world.toml", "[gateway]\nbind = \"127.0.0.1\"\n" + gateway_keys);
    options.env.emplace_back("QUORVESSAN_WORLD_CONFIG", config);
  }
  return GatewayProcess::start(std::move(options));
}

// The head of a request to a route whose handler reads the body, without credentials.
constexpr std::string_view kBodyRouteAnonymous =
    "POST /api/schedule HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
// The same with the token: the handler runs and reads the body.
const std::string kBodyRoute =
    std::string(kBodyRouteAnonymous) + "Authorization: Bearer " + std::string(kToken) + "\r\n";

TEST(HostileClients, OversizedTrailerIsAnsweredAndItsConnectionReleased) {
  auto gw = start_gateway();
  ASSERT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  const int baseline = gw.open_sockets();

  const std::string request =
      kBodyRoute + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Pad: " + std::string(70 * 1024, 'a') +
      "\r\n\r\n";
  {
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < 40; ++i) {
      clients.push_back(std::make_unique<RawConnection>(gw.port()));
      clients.back()->send(request);
    }
    for (auto& c : clients) {
      auto received = c->read_until_closed();
      ASSERT_TRUE(received) << "the connection stayed open after: " << c->received();
      EXPECT_EQ(status_line(*received), "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(count_answers(*received), 1);
    }
  }
  // Every connection's descriptor is given back once its client has gone.
  EXPECT_TRUE(qv::test::eventually([&] { return gw.open_sockets() <= baseline; }))
      << gw.open_sockets() << " sockets open, " << baseline << " before";
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// Requests sent together, each body (by length or chunked) arriving with its head in one read: each
// handler sees its own body and no more, and what follows is served as the next request.
TEST(HostileClients, PipelinedBodiesAreEachTheirOwnRequests) {
  auto gw = start_gateway();
  auto with_length = [](std::string_view body) {
    return kBodyRoute + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  auto chunked = [](std::string_view body) {
    return kBodyRoute + "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", body.size()) + "\r\n" +
           std::string(body) + "\r\n0\r\n\r\n";
  };
  RawConnection conn(gw.port());
  conn.send(with_length("not json") + chunked("{}") + with_length(R"({"name":"x"})") +
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(conn.read_until(R"({"status":"ok")")) << conn.received();
  const std::string& got = conn.received();
  EXPECT_EQ(count_answers(got), 4) << got;
  const auto first = got.find("Failed to parse the request body as JSON");
  // The column where each body's parse stopped tells which body its handler read.
  auto stopped_at = [&](std::string_view column) {
    const std::string text = "missing field `cronExpression` at line 1 column " + std::string(column);
    for (auto at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) {
      const auto next = at + text.size();
      if (next == got.size() || std::isdigit(static_cast<unsigned char>(got[next])) == 0) return at;
    }
    return std::string::npos;
  };
  const auto second = stopped_at("2");
  const auto third = stopped_at("12");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_NE(third, std::string::npos) << got;
  EXPECT_TRUE(first < second && second < third) << got;
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// A body framed by anything but a length or a final `chunked` could be delimited differently by a
// proxy in front; its bytes must never be served as a second request.
TEST(HostileClients, AmbiguousBodyFramingGetsOneRefusalAndTheConnectionCloses) {
  auto gw = start_gateway();
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked_smuggle = "0\r\n\r\n" + smuggled;
  struct Case {
    const char* name;
    std::string framing;
    std::string body;
  };
  for (const Case& c : {
           Case{"unknown coding", "Transfer-Encoding: foo\r\n", smuggled},
           Case{"chunked not last", "Transfer-Encoding: chunked, foo\r\n", smuggled},
           Case{"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                chunked_smuggle},
           Case{"length then chunked",
                "Content-Length: " + std::to_string(chunked_smuggle.size()) +
                    "\r\nTransfer-Encoding: chunked\r\n",
                chunked_smuggle},
           Case{"chunked then length",
                "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunked_smuggle.size()) +
                    "\r\n",
                chunked_smuggle},
           Case{"unknown coding with a length", "Transfer-Encoding: foo\r\nContent-Length: 0\r\n", smuggled},
       }) {
    RawConnection conn(gw.port());
    conn.send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.framing + "\r\n" + c.body);
    auto received = conn.read_until_closed();
    ASSERT_TRUE(received) << c.name << ": the connection stayed open after: " << conn.received();
    EXPECT_EQ(status_line(*received), "HTTP/1.1 400 Bad Request") << c.name;
    EXPECT_EQ(count_answers(*received), 1) << c.name << ":\n" << *received;
  }
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(HostileClients, OversizedHeadersAndTargetsAreRefusedWithTheirOwnStatus) {
  auto gw = start_gateway();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const auto get = [](const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
  };
  for (const Case& c : {
           Case{"large header within the limit",
                get("/health", "X-Big: " + std::string(12 * 1024, 'h') + "\r\n"), "HTTP/1.1 200 OK"},
           Case{"one header line over the limit",
                get("/health", "X-Big: " + std::string(20 * 1024, 'h') + "\r\n"),
                "HTTP/1.1 431 Request Header Fields Too Large"},
           Case{"many header lines over the limit",
                get("/health",
                    [] {
                      std::string many;
                      for (int i = 0; i < 400; ++i)
                        many += "X-Field-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
                      return many;
                    }()),
                "HTTP/1.1 431 Request Header Fields Too Large"},
           Case{"target over its limit, header within", get("/health?q=" + std::string(9 * 1024, 'q'), ""),
                "HTTP/1.1 414 URI Too Long"},
           Case{"target beyond the whole header limit", get("/" + std::string(40 * 1024, 'p'), ""),
                "HTTP/1.1 414 URI Too Long"},
       }) {
    RawConnection conn(gw.port());
    conn.send(c.request);
    ASSERT_TRUE(conn.read_until("\r\n\r\n")) << c.name << ": no answer: " << conn.received();
    EXPECT_EQ(status_line(conn.received()), c.status) << c.name;
  }
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(HostileClients, SlowAndSilentClientsAreCutOffAtTheConfiguredTimes) {
  qv::test::TempDir dir;
  auto gw =
      start_gateway({}, &dir, "header_timeout_secs = 1\nbody_timeout_secs = 1\nidle_timeout_secs = 1\n");
  struct Case {
    const char* name;
    std::string sent;
    const char* answer;  // the status line expected before the close; empty: none
  };
  for (const Case& c : {
           Case{"silent after connecting", "", ""},
           Case{"header never finished", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", ""},
           Case{"body never finished", kBodyRoute + "Content-Length: 100\r\n\r\n{\"a\":", ""},
           Case{"kept alive and then idle", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                "HTTP/1.1 200 OK"},
       }) {
    RawConnection conn(gw.port());
    conn.send(c.sent);
    // Cut at the configured second, not at the 15 s, 60 s and 75 s defaults: waited for well below
    // the shortest of those, whatever the machine's load.
    auto received = conn.read_until_closed(12s);
    ASSERT_TRUE(received) << c.name << ": still open";
    EXPECT_EQ(status_line(*received), c.answer) << c.name;
  }
  // A client that keeps to the times is served as before.
  GatewayClient client{gw.port()};
  EXPECT_EQ(client.get("/health").status, 200);
  EXPECT_EQ(client.get("/health").status, 200);
  EXPECT_EQ(client.connections_opened(), 1);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// The second case's limit is below the default cap, which must then shrink to fit it.
TEST(HostileClients, IdleSocketsBeyondTheDescriptorLimitLeaveHealthReachable) {
  struct Case {
    unsigned long limit;
    int sockets;
  };
  for (const Case& c : {Case{1024, 1100}, Case{256, 400}}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(c.limit));
    auto gw = start_gateway(GatewayOptions{.open_files_limit = c.limit});
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < c.sockets; ++i) idle.push_back(std::make_unique<RawConnection>(gw.port()));
    // Asked once the gateway has taken in every waiting connection: none left in its listener's queue.
    ASSERT_TRUE(qv::test::eventually([&] { return waiting_to_be_accepted(gw.port()) == 0; }))
        << waiting_to_be_accepted(gw.port()) << " connections still wait to be accepted";
    EXPECT_LT(gw.open_descriptors(), static_cast<int>(c.limit));

    RawConnection health(gw.port());
    health.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Answered while every idle socket is still open: well before their 15 s header time-out could
    // free a descriptor for it.
    EXPECT_TRUE(health.read_until("\"status\":\"ok\"", 10s))
        << "no answer while the idle sockets held: " << health.received();
    EXPECT_EQ(status_line(health.received()), "HTTP/1.1 200 OK");

    idle.clear();
    EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
}

// Authentication is decided on the header: an unauthenticated body is never buffered, and a client
// that asked to be told before sending is refused without being invited.
TEST(HostileClients, UnauthenticatedBodiesAreRefusedWithoutBeingBuffered) {
  auto gw = start_gateway();
  constexpr std::size_t kBody = 2 * 1024 * 1024;
  const std::string head =
      std::string(kBodyRouteAnonymous) + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string almost(kBody - 1, 'x');

  long peak = gw.resident_kib();
  const long before = peak;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RawConnection>(gw.port()));
    clients.back()->send(head + almost, 2s);
    if (i % 25 == 0) peak = std::max(peak, gw.resident_kib());
  }
  peak = std::max(peak, gw.resident_kib());
  // Shadow memory and the quarantine of freed buffers (the address sanitizer), or the shadow of
  // every byte touched (the thread sanitizer), make resident size say nothing of buffering; the
  // refusal below is still checked.
  if (!qv::test::sanitized()) {
    EXPECT_LT(peak, 100 * 1024) << "VmRSS rose from " << before << " KiB";
  }
  ASSERT_TRUE(clients.back()->read_until("\r\n\r\n"));
  EXPECT_EQ(status_line(clients.back()->received()), "HTTP/1.1 401 Unauthorized");
  clients.clear();

  const std::string expecting =
      std::string(kBodyRouteAnonymous) + "Content-Length: 2\r\nExpect: 100-continue\r\n";
  {
    RawConnection refused(gw.port());
    refused.send(expecting + "\r\n");
    auto received = refused.read_until_closed();
    ASSERT_TRUE(received);
    EXPECT_EQ(status_line(*received), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(count_answers(*received), 1) << *received;
  }
  {
    RawConnection admitted(gw.port());
    admitted.send(expecting + "Authorization: Bearer " + std::string(kToken) + "\r\n\r\n");
    ASSERT_TRUE(admitted.read_until("\r\n\r\n"));
    // The interim answer is the status line alone: no fields, no body.
    EXPECT_EQ(admitted.received(), "HTTP/1.1 100 Continue\r\n\r\n");
    admitted.send("{}");
    ASSERT_TRUE(admitted.read_until("\r\n\r\nHTTP/1.1 "));
    EXPECT_EQ(count_answers(admitted.received()), 2);
    EXPECT_EQ(admitted.received().find("HTTP/1.1 401"), std::string::npos) << admitted.received();
  }
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace
}  // namespace qv::gateway
