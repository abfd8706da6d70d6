// Reading and writing an accepted WebSocket: Beast's frame templates, compiled here alone.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "common/as_tuple.hpp"
#include "gateway/src/server/websocket_stream.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using qv::use_tuple;

}  // namespace

asio::awaitable<WsMessage> ServerWebSocket::read() {
  buffer_.clear();
  auto [ec, n] = co_await ws.async_read(buffer_, use_tuple);
  if (ec == websocket::error::closed || ec == asio::error::eof)
    co_return WsMessage{WsMessage::Kind::Closed, {}};
  if (ec) co_return WsMessage{WsMessage::Kind::Failed, ec.message()};
  const auto kind = ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
  co_return WsMessage{kind, beast::buffers_to_string(buffer_.data())};
}

// Awaited apart from the co_return: g++ 12 destroyed the by-value arguments of a
// `co_return co_await` call twice.
asio::awaitable<bool> ServerWebSocket::write_text(std::string text) {
  const bool sent = co_await write(std::move(text), true);
  co_return sent;
}
asio::awaitable<bool> ServerWebSocket::write_binary(std::string bytes) {
  const bool sent = co_await write(std::move(bytes), false);
  co_return sent;
}

void ServerWebSocket::drop() {
  close_socket(conn_);
}

asio::awaitable<void> ServerWebSocket::close(std::chrono::milliseconds drain) {
  // The connection's deadline bounds the whole closing handshake, draining included.
  conn_.expire_in(drain);
  const websocket::close_reason reason(websocket::close_code::normal);
  auto [ec] = co_await ws.async_close(reason, use_tuple);
  (void)ec;
  conn_.no_deadline();
  close_socket(conn_);
}

asio::awaitable<bool> ServerWebSocket::write(std::string data, bool text) {
  ws.text(text);
  conn_.expire_in(limits_.body_timeout);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_tuple);
  conn_.no_deadline();
  co_return !ec;
}

}  // namespace qv::gateway
