#pragma once
// An outgoing WebSocket connection (ws:// or wss://) carrying whole messages. On wss the server's
// certificate chain is checked against the system's trusted certificates and its name against the
// URL's host; a connection that fails either check is never opened. Beast and OpenSSL stay out of
// this header.
//
//   auto ws = co_await WebSocketClient::connect(strand, "wss://relay.example/link", {});
//   co_await (*ws)->write_text(R"({"type":"ping"})");
//   auto message = co_await (*ws)->read();   // an error once the connection has ended
//
// Every call must come from a coroutine running on the executor given to `connect`, and that
// executor must be a strand (or an io_context run by one thread): one read and one write may then
// be under way at the same time, never two of either.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv {

struct WebSocketOptions {
  // Bounds the name look-up, the connection, the TLS handshake and the upgrade, each.
  std::chrono::milliseconds connect_timeout{10'000};
  // A larger incoming message fails the read (and so ends the connection).
  size_t max_message_bytes = 16u << 20;
  // A PEM file of certificates trusted in place of the system's: for tests whose server presents a
  // certificate of their own. Host names are checked all the same.
  std::string ca_file{};
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocketClient {
 public:
  // Opens the connection and completes the upgrade. The error names the step that failed (an
  // unusable URL, the look-up, the connection, the TLS handshake or certificate check, a refused
  // upgrade); it never holds the URL's path or query, where keys may travel. A step that reached
  // the network names the URL's host in the outermost message and leaves the cause below it bare
  // (chain().back(), e.g. "certificate verify failed"), for callers that must not show even the host.
  // The arguments are read until the connection is open: keep them alive until the await completes.
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> connect(
      boost::asio::any_io_executor executor, const std::string& url, const WebSocketOptions& options);
  virtual ~WebSocketClient();

  // The next whole data message (pings and pongs are answered and skipped). An error when the
  // connection has ended: "closed" alone when the peer closed it in order, else "websocket read"
  // with the cause below it.
  virtual boost::asio::awaitable<Result<WebSocketMessage>> read() = 0;
  virtual boost::asio::awaitable<Status> write_text(std::string_view text) = 0;
  virtual boost::asio::awaitable<Status> write_binary(std::string_view bytes) = 0;
  // The closing handshake, then the connection is shut; errors are of no interest to the caller.
  virtual boost::asio::awaitable<void> close() = 0;
  // Shuts the connection at once: operations under way fail. Call on the connection's executor.
  virtual void abort() = 0;

 protected:
  WebSocketClient() = default;
};

}  // namespace qv
