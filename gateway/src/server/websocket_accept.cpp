// The accepted side of a WebSocket route: Beast's WebSocket templates, compiled here alone.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "gateway/src/server/server_log.hpp"
#include "gateway/src/server/websocket_upgrade.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The usual limit of WebSocket libraries for one message.
constexpr std::size_t kMessageLimit = 64u << 20;

class ServerWebSocket final : public WebSocket {
 public:
  ServerWebSocket(Connection& conn, const ServerLimits& limits) : conn_(conn), limits_(limits), ws(conn.stream) {}

  asio::awaitable<WsMessage> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws.async_read(buffer_, use_tuple);
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return WsMessage{WsMessage::Kind::Closed, {}};
    if (ec) co_return WsMessage{WsMessage::Kind::Failed, ec.message()};
    const auto kind = ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    co_return WsMessage{kind, beast::buffers_to_string(buffer_.data())};
  }

  asio::awaitable<bool> write_text(std::string text) override { co_return co_await write(std::move(text), true); }
  asio::awaitable<bool> write_binary(std::string bytes) override { co_return co_await write(std::move(bytes), false); }

  void drop() override { close_socket(conn_); }

  Connection& conn_;
  const ServerLimits& limits_;
  websocket::stream<beast::tcp_stream&> ws;

 private:
  asio::awaitable<bool> write(std::string data, bool text) {
    ws.text(text);
    conn_.expire_in(limits_.body_timeout);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_tuple);
    conn_.no_deadline();
    co_return !ec;
  }

  beast::flat_buffer buffer_;
};

}  // namespace

asio::awaitable<void> run_websocket(Connection& conn,
                                    const beast::http::request<beast::http::string_body>& request,
                                    WebSocketSession session, const ServerLimits& limits) {
  auto socket = std::make_shared<ServerWebSocket>(conn, limits);
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = 30s;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket->ws.set_option(timeouts);
  socket->ws.read_message_max(kMessageLimit);
  conn.expire_in(limits.body_timeout);
  auto [ec] = co_await socket->ws.async_accept(request, use_tuple);
  conn.no_deadline();
  if (ec) {
    server_log()->debug("websocket handshake failed: error={}", ec.message());
    co_return;
  }
  try {
    co_await session(socket);
  } catch (const std::exception& e) {
    server_log()->error("websocket session failed: error={}", e.what());
  }
}

}  // namespace qv::gateway
