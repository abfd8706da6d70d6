#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "tools/browser/cdp_socket_impl.hpp"

// Reading and writing messages, apart from the connection's set-up: each half of Beast's WebSocket
// templates costs a file of its own to compile.

namespace qv::tools::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;

asio::awaitable<boost::system::error_code> CdpSocket::read(std::string& text) {
  auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, asio::as_tuple(use_awaitable));
  if (!ec) {
    text = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
  }
  co_return ec;
}

asio::awaitable<boost::system::error_code> CdpSocket::write(const std::string& text) {
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
  co_return ec;
}

}  // namespace qv::tools::browser
