// Answers written on a real loopback connection: whole, in order and once, whether the socket takes
// them in one write or only part of them at a time.

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "gateway/src/server/http_write.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct Written {
  beast::error_code ec;
  std::string received;
};

// Writes `body` as a 200 answer on one end of a loopback connection while the other end reads until
// the writer closes; both on one thread, so the reader gets its bytes only while the writer waits.
// `send_buffer`: the writing socket's send buffer (0: the system's).
Written write_and_read(Response r, unsigned version, int send_buffer) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  if (send_buffer > 0) {
    accepted.set_option(asio::socket_base::send_buffer_size(send_buffer));
    client.set_option(asio::socket_base::receive_buffer_size(send_buffer));
  }
  beast::tcp_stream server(std::move(accepted));
  Written out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.ec = co_await write_response(server, std::move(r), version, false, false);
        beast::error_code ignored;
        server.socket().shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char chunk[65536];
        for (;;) {
          beast::error_code ec;
          const std::size_t n = co_await client.async_read_some(
              asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
          out.received.append(chunk, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.run();
  return out;
}

Written write_and_read(std::string body, int send_buffer) {
  Response r;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return write_and_read(std::move(r), 11, send_buffer);
}

// The head exactly as a client reads it: the status line with its reason, every field once as
// `Name: value`, the blank line; then the body.
TEST(HttpWrite, TheHeadIsLaidOutAsHttpWantsIt) {
  struct Case {
    int status;
    unsigned version;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {200,
       11,
       "{}",
       {},
       "HTTP/1.1 200 OK\r\nReferrer-Policy: no-referrer\r\nContent-Type: application/json\r\nContent-Length: "
       "2\r\nConnection: close\r\n\r\n{}"},
      {404,
       10,
       "no",
       {{"cache-control", "no-store"}},
       "HTTP/1.0 404 Not Found\r\ncache-control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Type: "
       "application/json\r\nContent-Length: 2\r\n\r\nno"},
      {204,
       11,
       "dropped",
       {{"X-Seen", "a, b"}},
       "HTTP/1.1 204 No Content\r\nX-Seen: a, b\r\nReferrer-Policy: no-referrer\r\nContent-Type: "
       "application/json\r\nConnection: close\r\n\r\n"},
      {299,
       11,
       "",
       {},
       "HTTP/1.1 299 <unknown-status>\r\nReferrer-Policy: no-referrer\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      // A policy the answer sets itself is kept.
      {200,
       11,
       "",
       {{"Referrer-Policy", "same-origin"}},
       "HTTP/1.1 200 OK\r\nReferrer-Policy: same-origin\r\nContent-Type: application/json\r\nContent-Length: "
       "0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Response r;
    r.status = c.status;
    r.content_type = "application/json";
    r.body = c.body;
    for (const auto& [name, value] : c.headers) r.headers.set(name, value);
    const Written w = write_and_read(std::move(r), c.version, 0);
    EXPECT_FALSE(w.ec) << w.ec.message();
    EXPECT_EQ(w.received, c.want);
  }
}

TEST(HttpWrite, AnswersArriveWholeWhateverTheSocketTakesAtOnce) {
  struct Case {
    const char* what;
    std::size_t body_bytes;
    int send_buffer;
  };
  const Case cases[] = {
      {"an empty body", 0, 0},
      {"a small answer, taken in one write", 300, 0},
      // Far more than a small send buffer and the reader's buffer hold: the first write takes part of
      // it and the rest follows asynchronously from where it stopped.
      {"an answer many times the socket's buffers", 24u << 20, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.body_bytes, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919 % 26));
    const Written w = write_and_read(body, c.send_buffer);
    EXPECT_FALSE(w.ec) << w.ec.message();
    const auto end_of_head = w.received.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos);
    const std::string head = w.received.substr(0, end_of_head + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.body_bytes) + "\r\n"), std::string::npos)
        << head;
    ASSERT_EQ(w.received.size() - head.size(), body.size());
    EXPECT_TRUE(w.received.compare(head.size(), std::string::npos, body) == 0) << "the body arrived altered";
  }
}

// A peer that has gone is reported as the write's error, not taken as an answer sent.
TEST(HttpWrite, AClosedPeerIsTheWritesError) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  beast::tcp_stream server(acceptor.accept());
  // A reset rather than an orderly close, so that the writer meets it at once.
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  beast::error_code result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The first write may still be taken before the reset arrives; the next one cannot.
        for (int i = 0; i < 8 && !result; ++i) {
          Response r;
          r.body = std::string(1 << 20, 'x');
          result = co_await write_response(server, std::move(r), 11, true, false);
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(result) << "every write to a reset connection was reported as sent";
}

}  // namespace
}  // namespace qv::gateway
