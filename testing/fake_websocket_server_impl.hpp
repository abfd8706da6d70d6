#pragma once
// The state of a FakeWebSocketServer, shared by its two files: fake_websocket_server.cpp accepts and
// upgrades connections, fake_websocket_server_io.cpp reads and writes their messages. Each half of
// Beast's WebSocket templates costs a file of its own to compile.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "testing/fake_websocket_server.hpp"

namespace qv::test {

namespace fake_websocket {

// One upgraded connection. Its socket is used only on the server's thread.
struct Conn {
  explicit Conn(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  std::string target;
  std::vector<std::string> received;  // under the server's mutex
  bool ended = false;                 // under the server's mutex
  std::deque<std::string> outbox;     // server thread only
  bool upgraded = false;              // server thread only; nothing is written before
  bool writing = false;
  bool closing = false;
};

}  // namespace fake_websocket

struct FakeWebSocketServer::Impl {
  using Conn = fake_websocket::Conn;
  explicit Impl(Options o) : options(o), acceptor(io) {}

  Options options;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  uint16_t port = 0;
  mutable std::mutex m;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Conn>> conns;  // under `m`
  std::thread thread;

  void mark_ended(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(m);
    c->ended = true;
    changed.notify_all();
  }

  std::shared_ptr<Conn> at(size_t index) const;

  // In fake_websocket_server.cpp.
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Conn> c);

  // In fake_websocket_server_io.cpp: the messages of an upgraded connection until it ends.
  boost::asio::awaitable<void> read_messages(std::shared_ptr<Conn> c);
  void start_close(const std::shared_ptr<Conn>& c);
  void write_next(const std::shared_ptr<Conn>& c);
};

}  // namespace qv::test
