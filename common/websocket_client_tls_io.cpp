// Reading and writing the messages of a WebSocketClient over TLS.

#include <boost/beast/websocket.hpp>

#include "common/websocket_client_tls.hpp"

namespace qv::websocket_detail {

template class Connection<TlsStream>;

}  // namespace qv::websocket_detail
