/*
 * Sets up the WebSocket of a DevTools connection and shuts it down. Opening resolves the host,
 * connects over TCP and then does the handshake; a failure at one step ends the attempt with an
 * error naming it, so a socket object exists only once the upgrade has succeeded.
 */
#include "tools/browser/cdp_socket.hpp"
#include "tools/browser/cdp_socket_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace qv::tools::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

CdpSocket::CdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpSocket::~CdpSocket() = default;

asio::awaitable<Result<std::unique_ptr<CdpSocket>>> CdpSocket::open(Strand strand, std::string host, std::string port,
                                                                     std::string target) {
  auto impl = std::make_unique<Impl>(strand);
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
  if (rec) co_return fail("resolve {}: {}", host, rec.message());
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(std::chrono::seconds(10));
  auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(use_awaitable));
  if (cec) co_return fail("connect {}:{}: {}", host, port, cec.message());
  // The time limit covers the TCP connect alone. Left in place, it would expire during later reads
  // and writes.
  lowest.expires_never();
  impl->ws.read_message_max(256u << 20);
  const std::string host_header = host + ":" + port;
  auto [hec] = co_await impl->ws.async_handshake(host_header, target, asio::as_tuple(use_awaitable));
  if (hec) co_return fail("websocket handshake: {}", hec.message());
  // The constructor is private, so std::make_unique cannot call it.
  co_return std::unique_ptr<CdpSocket>(new CdpSocket(std::move(impl)));
}

// Works on the TCP socket directly, without the WebSocket closing handshake, so it need not wait
// for the peer.
void CdpSocket::close() {
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace qv::tools::browser
