/*
 * Runs an io_context on one thread, where a loop accepts sockets and a coroutine per connection
 * reads the upgrade request, lists the connection, completes the handshake and goes on to read
 * messages. The test's thread looks at connections by index under the mutex m, and hands sends and
 * closes over by posting them to the io_context, so the sockets and outboxes are touched only on
 * the server's thread.
 */
#include "testing/fake_websocket_server.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "testing/fake_websocket_server_impl.hpp"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

asio::awaitable<void> FakeWebSocketServer::Impl::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io, serve(std::make_shared<Conn>(std::move(socket))), asio::detached);
  }
}

// The HTTP request is read from the layer below the WebSocket stream, so its target is known
// before the handshake is answered. A connection that fails during this read is never listed and
// takes no index.
asio::awaitable<void> FakeWebSocketServer::Impl::serve(std::shared_ptr<Conn> c) {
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
    // The connection is already listed, so it keeps its index and shows as ended.
    mark_ended(c);
    co_return;
  }
  // Must come before read_messages(), whose first step is a write_next() that does nothing until
  // this is set.
  c->upgraded = true;
  co_await read_messages(std::move(c));
}

// Returns a shared pointer and releases m, so callers can lock m again afterwards; calling this
// with m held would deadlock.
std::shared_ptr<FakeWebSocketServer::Impl::Conn> FakeWebSocketServer::Impl::at(size_t index) const {
  std::lock_guard lock(m);
  if (index >= conns.size()) throw std::out_of_range("no such WebSocket connection");
  return conns[index];
}

FakeWebSocketServer::FakeWebSocketServer() : FakeWebSocketServer(Options{}) {}

// Port 0 lets the system pick a free port, which is read back before the thread starts. The accept
// loop is spawned before run(), which would otherwise find no work and return at once.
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
  // The thread uses a raw pointer to the Impl, so it must have left run() and been joined before
  // impl_ is freed.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeWebSocketServer::port() const {
  return impl_->port;
}

std::string FakeWebSocketServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + path;
}

size_t FakeWebSocketServer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->conns.size();
}

std::string FakeWebSocketServer::target(size_t index) const {
  return impl_->at(index)->target;
}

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

bool FakeWebSocketServer::wait_until(const std::function<bool()>& condition,
                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Tested without the lock: the condition reads the server through its own calls.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Woken by every event of the server; the short period covers conditions on other state.
    std::unique_lock lock(impl_->m);
    // An event that falls between the test of the condition and this wait is not lost either: the
    // condition is tested again within about 20 ms.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// The index is checked on the caller's thread, so a bad one throws in the test. A message sent
// before the upgrade is complete waits in the outbox.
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
