// WebSocketClient over plain TCP. Each kind of connection instantiates Beast's WebSocket templates
// in a file of its own, the costliest part of the client to compile.

#include <boost/beast/websocket.hpp>

#include "common/websocket_client_impl.hpp"

namespace qv::websocket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using PlainStream = beast::websocket::stream<beast::tcp_stream>;

asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> connect_plain(asio::any_io_executor executor,
                                                                         const Target& target,
                                                                         const WebSocketOptions& options) {
  auto connection = std::make_unique<Connection<PlainStream>>(executor);
  auto& ws = connection->stream();
  auto connected = co_await connect_tcp(beast::get_lowest_layer(ws), target, options);
  if (!connected) co_return fail(std::move(connected.error()));
  auto upgraded = co_await upgrade(ws, target, options);
  if (!upgraded) co_return fail(std::move(upgraded.error()));
  co_return std::unique_ptr<WebSocketClient>(std::move(connection));
}

}  // namespace qv::websocket_detail
