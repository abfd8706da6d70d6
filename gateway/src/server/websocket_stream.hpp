#pragma once
// The accepted WebSocket over a connection of the HTTP server. Its reading and writing templates are
// compiled in websocket_io.cpp, the handshake in websocket_accept.cpp: together they were too heavy for
// one file. Only the server's files include this.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "gateway/src/server/http_connection.hpp"
#include "gateway/src/server/websocket.hpp"

namespace qv::gateway {

class ServerWebSocket final : public WebSocket {
 public:
  ServerWebSocket(Connection& conn, const ServerLimits& limits)
      : conn_(conn), limits_(limits), ws(conn.stream) {}

  boost::asio::awaitable<WsMessage> read() override;
  boost::asio::awaitable<bool> write_text(std::string text) override;
  boost::asio::awaitable<bool> write_binary(std::string bytes) override;
  void drop() override;
  boost::asio::awaitable<void> close(std::chrono::milliseconds drain) override;

 private:
  boost::asio::awaitable<bool> write(std::string data, bool text);

  Connection& conn_;
  const ServerLimits& limits_;
  boost::beast::flat_buffer buffer_;

 public:
  boost::beast::websocket::stream<boost::beast::tcp_stream&> ws;
};

}  // namespace qv::gateway
