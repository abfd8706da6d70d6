/*
 * Holds the shared core of the plain and TLS sockets: one class template over the stream below the
 * WebSocket, and one upgrade step. An opener creates the socket, connects its lowest layer under a
 * time limit, runs the TLS handshake if there is one, and then calls the upgrade, which hands the
 * socket out as a LiveSocket. From then on the caller sees only whole messages and status values,
 * since I/O errors come back as results.
 */
#pragma once
// The Beast WebSocket behind a LiveSocket. Opening it (plain or TLS) and its reading and writing are
// each compiled in a file of their own: Beast's templates for all of it were too heavy for one.
// Only the live socket's files include this.

#include "gateway/src/voice/live_socket.hpp"

#include <chrono>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qv::gateway::voice::live_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Makes an awaited operation return its error code as the first tuple element instead of throwing
// it.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Limit for connecting; on TLS the connection and the TLS handshake share it.
inline constexpr auto kConnectTime = 10s;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // path and query
};

// Next is the stream under the WebSocket: bare TCP, or TLS over TCP.
template <class Next>
class BeastLiveSocket final : public LiveSocket {
 public:
  // The context is null on plain TCP; the other arguments go on to the stream's constructor.
  template <class... Args>
  explicit BeastLiveSocket(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws(std::forward<Args>(args)...) {}

  asio::awaitable<LiveFrame> read() override;
  asio::awaitable<Status> write_text(std::string text) override;
  asio::awaitable<Status> close() override;

  // Must stay declared before ws: members are destroyed in reverse order, so the stream goes
  // first.
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws;

 private:
  beast::flat_buffer buffer_;
};

// The buffer is reused between messages. It is cleared first because async_read appends, and the
// previous message would otherwise lead the next one.
template <class Next>
asio::awaitable<LiveFrame> BeastLiveSocket<Next>::read() {
  buffer_.clear();
  auto [ec, n] = co_await ws.async_read(buffer_, use_tuple);
  if (ec == websocket::error::closed || ec == asio::error::eof) co_return LiveFrame{LiveFrame::Kind::Closed, {}};
  if (ec) co_return LiveFrame{LiveFrame::Kind::Failed, ec.message()};
  const auto kind = ws.got_text() ? LiveFrame::Kind::Text : LiveFrame::Kind::Binary;
  co_return LiveFrame{kind, beast::buffers_to_string(buffer_.data())};
}

// The text is taken by value so that it lives in the coroutine frame, where the buffer can point
// at it until the write ends.
template <class Next>
asio::awaitable<Status> BeastLiveSocket<Next>::write_text(std::string text) {
  // Marks the outgoing message as text rather than binary.
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

template <class Next>
asio::awaitable<Status> BeastLiveSocket<Next>::close() {
  const websocket::close_reason none;
  auto [ec] = co_await ws.async_close(none, use_tuple);
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

// Compiled in live_socket_io_plain.cpp and live_socket_io_tls.cpp.
extern template class BeastLiveSocket<beast::tcp_stream>;
extern template class BeastLiveSocket<beast::ssl_stream<beast::tcp_stream>>;

// The connection's own timer must be off by now, because the WebSocket stream applies its own
// timeouts from here on. On failure the last reference held here goes with the coroutine.
template <class Socket>
asio::awaitable<Result<std::shared_ptr<LiveSocket>>> handshake(std::shared_ptr<Socket> s, const Target& t) {
  s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  auto [ec] = co_await s->ws.async_handshake(t.host_header, t.path, use_tuple);
  if (ec) co_return fail(ec.message());
  co_return std::shared_ptr<LiveSocket>(std::move(s));
}


using TlsLiveSocket = BeastLiveSocket<beast::ssl_stream<beast::tcp_stream>>;
// The WebSocket handshake over an established TLS session (live_socket_upgrade_tls.cpp).
asio::awaitable<Result<std::shared_ptr<LiveSocket>>> upgrade_tls(std::shared_ptr<TlsLiveSocket> s, const Target& t);

// Both openers are coroutines that keep these references across waits, so the caller must keep the
// arguments alive until the result arrives.
asio::awaitable<Result<std::shared_ptr<LiveSocket>>> open_plain(const Target& t, const tcp::resolver::results_type& endpoints);
asio::awaitable<Result<std::shared_ptr<LiveSocket>>> open_tls(const Target& t, const tcp::resolver::results_type& endpoints);

}  // namespace qv::gateway::voice::live_detail
