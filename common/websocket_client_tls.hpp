#pragma once
// The TLS stream of a WebSocketClient, for the two files that instantiate it.

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/websocket_client_impl.hpp"

namespace qv::websocket_detail {

using TlsStream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

}  // namespace qv::websocket_detail
