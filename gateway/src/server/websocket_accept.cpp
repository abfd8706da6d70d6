// The WebSocket handshake of an upgrading request, and the session run after it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "common/as_tuple.hpp"
#include "gateway/src/server/server_log.hpp"
#include "gateway/src/server/websocket_stream.hpp"
#include "gateway/src/server/websocket_upgrade.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

using qv::use_tuple;
// The usual limit of WebSocket libraries for one message.
constexpr std::size_t kMessageLimit = 64u << 20;

}  // namespace

// The session is held by value so that a lambda's captures, which live in the function object,
// last until its coroutine finishes.
asio::awaitable<void> run_websocket(Connection& conn,
                                    const beast::http::request<beast::http::string_body>& request,
                                    WebSocketSession session, const ServerLimits& limits) {
  auto socket = std::make_shared<ServerWebSocket>(conn, limits);
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = 30s;
  // Without an idle timeout or keep-alive pings, Beast does not end a quiet session by itself.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket->ws.set_option(timeouts);
  // 64 shifted left by 20 is 67,108,864 bytes; reading a larger message fails.
  socket->ws.read_message_max(kMessageLimit);
  // The connection's deadline covers only the handshake. It is lifted before the error check, so
  // both outcomes leave it cleared and a long session is not cut off.
  conn.expire_in(limits.body_timeout);
  auto [ec] = co_await socket->ws.async_accept(request, use_tuple);
  conn.no_deadline();
  if (ec) {
    server_log()->debug("websocket handshake failed: error={}", ec.message());
    co_return;
  }
  try {
    // A std::exception from the session is logged and ends here, so the caller sees a normal
    // return.
    co_await session(socket);
  } catch (const std::exception& e) {
    server_log()->error("websocket session failed: error={}", e.what());
  }
}

}  // namespace qv::gateway
