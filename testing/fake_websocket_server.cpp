#include "testing/fake_websocket_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One upgraded connection. Its socket is used only on the server's thread.
struct Conn {
  explicit Conn(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::string target;
  std::vector<std::string> received;  // under the server's mutex
  bool ended = false;                 // under the server's mutex
  std::deque<std::string> outbox;     // server thread only
  bool upgraded = false;  // server thread only; nothing is written before
  bool writing = false;
  bool closing = false;
};

}  // namespace

struct FakeWebSocketServer::Impl {
  explicit Impl(Options o) : options(o), acceptor(io) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  mutable std::mutex m;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Conn>> conns;  // under `m`
  std::thread thread;

  void notify() {
    std::lock_guard lock(m);
    changed.notify_all();
  }

  void mark_ended(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(m);
    c->ended = true;
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::make_shared<Conn>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    auto [rec, rn] = co_await beast::http::async_read(c->ws.next_layer(), buffer, request,
                                                      asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    // Counted before the upgrade is answered: a client may send its first message as soon as it
    // reads the answer, and a test that then looks for it must find the connection.
    c->target = std::string(request.target());
    {
      std::lock_guard lock(m);
      conns.push_back(c);
      changed.notify_all();
    }
    auto [aec] = co_await c->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      mark_ended(c);
      co_return;
    }
    c->upgraded = true;
    write_next(c);
    beast::flat_buffer message;
    while (true) {
      auto [ec, n] = co_await c->ws.async_read(message, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      bool first = false;
      {
        std::lock_guard lock(m);
        c->received.push_back(beast::buffers_to_string(message.data()));
        first = c->received.size() == 1;
        changed.notify_all();
      }
      message.consume(message.size());
      if (first && options.close_after_first_message) start_close(c);
    }
    mark_ended(c);
  }

  void start_close(const std::shared_ptr<Conn>& c) {
    if (c->closing || !c->upgraded) return;
    c->closing = true;
    c->ws.async_close(websocket::close_code::normal, [c](beast::error_code) {});
  }

  void write_next(const std::shared_ptr<Conn>& c) {
    if (!c->upgraded || c->writing || c->outbox.empty() || c->closing) return;
    c->writing = true;
    c->ws.text(true);
    c->ws.async_write(asio::buffer(c->outbox.front()), [this, c](beast::error_code ec, size_t) {
      c->writing = false;
      c->outbox.pop_front();
      if (!ec) write_next(c);
    });
  }

  std::shared_ptr<Conn> at(size_t index) const {
    std::lock_guard lock(m);
    if (index >= conns.size()) throw std::out_of_range("no such WebSocket connection");
    return conns[index];
  }
};

FakeWebSocketServer::FakeWebSocketServer() : FakeWebSocketServer(Options{}) {}

FakeWebSocketServer::FakeWebSocketServer(Options options) : impl_(std::make_unique<Impl>(options)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeWebSocketServer::port() const { return impl_->port; }

std::string FakeWebSocketServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + path;
}

size_t FakeWebSocketServer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->conns.size();
}

std::string FakeWebSocketServer::target(size_t index) const { return impl_->at(index)->target; }

std::vector<std::string> FakeWebSocketServer::messages(size_t index) const {
  auto c = impl_->at(index);
  std::lock_guard lock(impl_->m);
  return c->received;
}

bool FakeWebSocketServer::ended(size_t index) const {
  auto c = impl_->at(index);
  std::lock_guard lock(impl_->m);
  return c->ended;
}

bool FakeWebSocketServer::wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Tested without the lock: the condition reads the server through its own calls.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Woken by every event of the server; the short period covers conditions on other state.
    std::unique_lock lock(impl_->m);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void FakeWebSocketServer::send(size_t index, std::string text) {
  auto c = impl_->at(index);
  asio::post(impl_->io, [impl = impl_.get(), c, text = std::move(text)]() mutable {
    c->outbox.push_back(std::move(text));
    impl->write_next(c);
  });
}

void FakeWebSocketServer::close(size_t index) {
  auto c = impl_->at(index);
  asio::post(impl_->io, [impl = impl_.get(), c] { impl->start_close(c); });
}

}  // namespace qv::test
