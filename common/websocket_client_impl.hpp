#pragma once
// The Beast side of WebSocketClient, shared by the files that instantiate it: for plain TCP and
// for TLS, each split into the opening of a connection and the reading and writing of messages,
// the costliest parts to compile. Include only from those.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/websocket_client.hpp"

namespace qv::websocket_detail {

// What connect() found in the URL.
struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string resource;  // path and query, at least "/"
  std::string host_header;
};

// The two kinds of connection, each in its own file.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> connect_plain(
    boost::asio::any_io_executor executor, const Target& target, const WebSocketOptions& options);
boost::asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> connect_tls(
    boost::asio::any_io_executor executor, const Target& target, const WebSocketOptions& options);

// Its members are defined below the class, not inside it, so that `extern template` keeps their
// instantiation in the one file that asks for it.
template <class Stream>
class Connection : public WebSocketClient {
 public:
  template <class... Args>
  explicit Connection(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  Stream& stream() { return ws_; }

  boost::asio::awaitable<Result<WebSocketMessage>> read() override;
  boost::asio::awaitable<Status> write_text(std::string_view text) override;
  boost::asio::awaitable<Status> write_binary(std::string_view bytes) override;
  boost::asio::awaitable<void> close() override;
  void abort() override;

 private:
  boost::asio::awaitable<Status> write(std::string_view data, bool binary);

  Stream ws_;
  boost::beast::flat_buffer buffer_;
};

template <class Stream>
boost::asio::awaitable<Result<WebSocketMessage>> Connection<Stream>::read() {
  namespace asio = boost::asio;
  auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
  if (ec == boost::beast::websocket::error::closed) co_return fail("closed");
  if (ec) co_return fail(Error(ec.message()).context("websocket read"));
  WebSocketMessage message;
  message.binary = ws_.got_binary();
  message.data = boost::beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  co_return message;
}

template <class Stream>
boost::asio::awaitable<Status> Connection<Stream>::write_text(std::string_view text) {
  return write(text, false);
}

template <class Stream>
boost::asio::awaitable<Status> Connection<Stream>::write_binary(std::string_view bytes) {
  return write(bytes, true);
}

template <class Stream>
boost::asio::awaitable<void> Connection<Stream>::close() {
  namespace asio = boost::asio;
  auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_code::normal,
                                       asio::as_tuple(asio::use_awaitable));
  (void)ec;
  abort();
}

template <class Stream>
void Connection<Stream>::abort() {
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(ws_).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template <class Stream>
boost::asio::awaitable<Status> Connection<Stream>::write(std::string_view data, bool binary) {
  namespace asio = boost::asio;
  ws_.binary(binary);
  auto [ec, n] =
      co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error(ec.message()).context("websocket write"));
  co_return Status{};
}

using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The upgrade, common to both kinds once the lower layers are open.
template <class Stream>
boost::asio::awaitable<Status> upgrade(Stream& ws, const Target& target, const WebSocketOptions& options) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.connect_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(options.max_message_bytes);
  auto [ec] =
      co_await ws.async_handshake(target.host_header, target.resource, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error(ec.message()).context(fmt::format("websocket upgrade at {}", target.host)));
  co_return Status{};
}

// Resolves and connects the TCP layer within the connect time-out.
boost::asio::awaitable<Status> connect_tcp(boost::beast::tcp_stream& tcp, const Target& target,
                                           const WebSocketOptions& options);

}  // namespace qv::websocket_detail
