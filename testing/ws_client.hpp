#pragma once
// A blocking WebSocket client for tests that drive a server's socket routes on 127.0.0.1. Every read
// waits at most the given time.
//
//   auto ws = TestWebSocket::open(port, "/api/voice/session?ticket=...", {});
//   if (!ws.ok()) ws.status();       // the HTTP status of a refused upgrade
//   ws.send_text(R"({"type":"text","text":"hi"})");
//   auto m = ws.read();              // none once the server closed or dropped the connection

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/waits.hpp"

namespace qv::test {

struct WsReceived {
  bool text = true;
  std::string data;
};

class TestWebSocket {
 public:
  // Connects and upgrades. A refused upgrade leaves ok() false with the answer's status.
  static TestWebSocket open(uint16_t port, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers = {});
  TestWebSocket(TestWebSocket&&) noexcept;
  ~TestWebSocket();

  bool ok() const { return status_ == 101; }
  int status() const { return status_; }

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next message; none when the connection ended (close frame, drop) or `timeout` passed (then
  // timed_out() is true).
  std::optional<WsReceived> read(std::chrono::milliseconds timeout = patience());
  bool timed_out() const { return timed_out_; }
  // Whether the last read ended on the peer's close frame (answered at once), not a reset or a drop.
  bool closed_by_peer() const { return closed_by_peer_; }
  // Sends a ping (the server answers it below its application).
  void ping();
  void close();

 private:
  struct Impl;
  TestWebSocket();
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  bool timed_out_ = false;
  bool closed_by_peer_ = false;
};

}  // namespace qv::test
