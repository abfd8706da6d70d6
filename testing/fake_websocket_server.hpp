#pragma once
// A WebSocket server on 127.0.0.1 for tests of clients of hosted WebSocket services: it accepts any
// number of connections in a thread of its own, keeps every message each one receives and sends
// what the test tells it to.
//
//   FakeWebSocketServer server;
//   client.connect(server.url("/link"));
//   server.wait_until([&] { return server.messages(0).size() >= 2; });
//   server.send(0, R"({"type":"ping"})");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/waits.hpp"

namespace qv::test {

class FakeWebSocketServer {
 public:
  struct Options {
    // Each connection is closed (in order) once its first message has arrived.
    bool close_after_first_message = false;
  };

  FakeWebSocketServer();
  explicit FakeWebSocketServer(Options options);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>" and `path`.
  std::string url(const std::string& path = "") const;

  // Connections whose upgrade request has arrived, in order.
  size_t connections() const;
  // The request target of connection `index`'s upgrade.
  std::string target(size_t index) const;
  // The data messages connection `index` has received, in order (binary ones as they are).
  std::vector<std::string> messages(size_t index) const;
  // Whether connection `index` has ended (closed by either side or broken).
  bool ended(size_t index) const;

  // Waits until `condition` holds, testing it after every event of the server; false when `limit`
  // passed first.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = patience());

  // Sends a text message on connection `index` (in order with earlier sends).
  void send(size_t index, std::string text);
  // Closes connection `index` with a closing handshake.
  void close(size_t index);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
