// The WebSocket upgrade of a WebSocketClient over TLS (see websocket_client_tls.cpp).

#include <boost/beast/websocket.hpp>

#include "common/websocket_client_tls.hpp"

namespace qv::websocket_detail {

template boost::asio::awaitable<Status> upgrade<TlsStream>(TlsStream&, const Target&,
                                                           const WebSocketOptions&);

}  // namespace qv::websocket_detail
