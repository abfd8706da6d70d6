#pragma once
// How an accepting answer reaches the connection loop: it rides in the response's body stream slot
// with status 101, so the plain response type needs no field of its own. Only the server's files
// include this.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/src/server/body_stream.hpp"
#include "gateway/src/server/http_connection.hpp"
#include "gateway/src/server/websocket.hpp"

namespace qv::gateway {

class WebSocketUpgrade final : public BodyStream {
 public:
  explicit WebSocketUpgrade(WebSocketSession session) : session(std::move(session)) {}
  boost::asio::awaitable<std::optional<std::string>> next_chunk() override;
  WebSocketSession session;
};

// The upgrade carried by `response`, or null when it is an ordinary answer.
std::shared_ptr<WebSocketUpgrade> upgrade_of(const Response& response);

// Completes the handshake for `request` on `conn` and runs the session until it returns. Reads have
// no deadline (the session keeps its own time); each write has the body time-out.
boost::asio::awaitable<void> run_websocket(
    Connection& conn, const boost::beast::http::request<boost::beast::http::string_body>& request,
    WebSocketSession session, const ServerLimits& limits);

}  // namespace qv::gateway
