#pragma once
// WebSocket routes on the HTTP frame. A handler that accepts an upgrade answers with
// `websocket_accept(session)`: the frame then completes the handshake on the request's connection and
// runs `session` on it, in the connection's own task, until the session returns; the connection
// closes after it. Everything before that (routing, layers, the handler's own checks) is an ordinary
// request, so a refused upgrade is an ordinary answer. Free of Beast, like the rest of the handlers'
// view.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {

struct WsMessage {
  enum class Kind {
    Text,
    Binary,
    Closed,  // the peer sent a close frame (answered below this) or ended the connection
    Failed,  // reading failed; `data` holds the reason
  };
  Kind kind;
  std::string data;
};

// One accepted WebSocket. One read and one write may be under way at once, from tasks on the
// session's executor (the connection's strand, where the session starts). Pings are answered below
// this and never show.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual boost::asio::awaitable<WsMessage> read() = 0;
  // False when the frame could not be written (the connection is then of no further use).
  virtual boost::asio::awaitable<bool> write_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> write_binary(std::string bytes) = 0;
  // Drops the connection without a close frame; reads and writes under way fail.
  virtual void drop() = 0;
  // Sends a close frame, then reads and discards what the peer still sends until its own close
  // frame or until `drain` has passed, and drops the connection. Closing a socket with unread input
  // makes the peer's system answer with a reset, which can discard the frames written just before.
  // A read under way may go on meanwhile; it ends with the connection.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds drain) = 0;
};

using WebSocketSession = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

// The refusal of a request that is not a WebSocket upgrade (RFC 6455): 405 for another method than
// GET, 400 when "Connection" lacks "upgrade", "Upgrade" is not "websocket", "Sec-WebSocket-Key" is
// missing or "Sec-WebSocket-Version" is not 13. None for a valid upgrade request. A connection that
// cannot be upgraded (not HTTP/1.1) is refused with 426 by the frame when the answer arrives.
std::optional<Response> websocket_upgrade_refusal(const Request& request);

// The answer that upgrades the connection and hands it to `session`.
Response websocket_accept(WebSocketSession session);

}  // namespace qv::gateway
