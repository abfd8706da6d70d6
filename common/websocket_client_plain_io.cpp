// Reading and writing the messages of a WebSocketClient over plain TCP.

#include <boost/beast/websocket.hpp>

#include "common/websocket_client_impl.hpp"

namespace qv::websocket_detail {

template class Connection<PlainStream>;

}  // namespace qv::websocket_detail
