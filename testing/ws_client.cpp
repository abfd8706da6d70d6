#include "testing/ws_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The stream is built on `io`, so `io` is declared first and destroyed last.
struct TestWebSocket::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

TestWebSocket::TestWebSocket() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr must be able to delete it. A moved-from
// object has no Impl left to send or read with.
TestWebSocket::TestWebSocket(TestWebSocket&&) noexcept = default;
TestWebSocket::~TestWebSocket() = default;

TestWebSocket TestWebSocket::open(uint16_t port, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  TestWebSocket out;
  beast::error_code ec;
  // When the connect fails, status_ stays 0, which tells it from a refused upgrade.
  out.impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  out.impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  out.impl_->ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
  // Taken without looking at `ec`: a refused upgrade sets it too, yet fills in the response, so a
  // 403 shows as 403.
  out.status_ = static_cast<int>(response.result_int());
  return out;
}

void TestWebSocket::send_text(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
}

void TestWebSocket::send_binary(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes), ec);
}

std::optional<WsReceived> TestWebSocket::read(std::chrono::milliseconds timeout) {
  timed_out_ = false;
  closed_by_peer_ = false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(impl_->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) {
    timed_out_ =
        ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::timed_out;
    closed_by_peer_ = ec == websocket::error::closed;
    return std::nullopt;
  }
  return WsReceived{impl_->ws.got_text(), beast::buffers_to_string(buffer.data())};
}

void TestWebSocket::ping() {
  beast::error_code ec;
  impl_->ws.ping({}, ec);
}

void TestWebSocket::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace qv::test
