// Opening a WebSocketClient over plain TCP; its messages are read and written in
// websocket_client_plain_io.cpp.

#include <boost/beast/websocket.hpp>

#include "common/websocket_client_impl.hpp"

namespace qv::websocket_detail {

// Opens the connection in two steps on one Connection object: connect_tcp brings up the socket,
// then upgrade turns it into a WebSocket, and a failure in either ends the attempt.
extern template class Connection<PlainStream>;

namespace asio = boost::asio;
namespace beast = boost::beast;

// Target and options are held by reference across each co_await, so the caller must keep both
// alive until the awaitable completes.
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
