// The messages of a FakeWebSocketServer's connections, apart from their upgrade.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "testing/fake_websocket_server_impl.hpp"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Starts by writing what send() queued before the upgrade, then reads until an error, which
// includes a close by either side, and marks the connection ended.
asio::awaitable<void> FakeWebSocketServer::Impl::read_messages(std::shared_ptr<Conn> c) {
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
    // async_read appends to the buffer, so without this the next message would begin with the
    // previous one.
    message.consume(message.size());
    if (first && options.close_after_first_message) start_close(c);
  }
  mark_ended(c);
}

// Reading goes on after this, and it is the failing read that marks the connection ended, so the
// close handler has nothing to do but keep the Conn alive.
void FakeWebSocketServer::Impl::start_close(const std::shared_ptr<Conn>& c) {
  if (c->closing || !c->upgraded) return;
  c->closing = true;
  c->ws.async_close(websocket::close_code::normal, [c](beast::error_code) {});
}

// Beast allows one write at a time, so `writing` holds back later calls and each completion starts
// the next message. The text stays at the front of the outbox until then because async_write only
// refers to it; push_back on a deque does not move it.
void FakeWebSocketServer::Impl::write_next(const std::shared_ptr<Conn>& c) {
  if (!c->upgraded || c->writing || c->outbox.empty() || c->closing) return;
  c->writing = true;
  c->ws.text(true);
  c->ws.async_write(asio::buffer(c->outbox.front()), [this, c](beast::error_code ec, size_t) {
    c->writing = false;
    c->outbox.pop_front();
    if (!ec) write_next(c);
  });
}

}  // namespace qv::test
