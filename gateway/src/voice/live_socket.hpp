#pragma once
// The WebSocket under a live session, Beast-free for the session's own file: Beast's WebSocket and TLS
// templates are compiled in live_socket.cpp alone.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::gateway::voice {

struct LiveFrame {
  enum class Kind { Text, Binary, Closed, Failed } kind;
  std::string data;  // the payload, or the error text of Failed
};

class LiveSocket {
 public:
  virtual ~LiveSocket() = default;
  // The next whole message. Closed on a close frame or the end of the stream; pings are answered
  // below this.
  virtual boost::asio::awaitable<LiveFrame> read() = 0;
  virtual boost::asio::awaitable<Status> write_text(std::string text) = 0;
  // A close frame without code or reason.
  virtual boost::asio::awaitable<Status> close() = 0;
};

// Connects to `url` ("ws://" or "wss://" host[:port] path?query) and completes the handshake on the
// caller's executor. On wss the server's certificate chain is verified against the system's trusted
// certificates and its name against the host. Error texts never repeat the URL.
boost::asio::awaitable<Result<std::shared_ptr<LiveSocket>>> open_live_socket(std::string url);

}  // namespace qv::gateway::voice
