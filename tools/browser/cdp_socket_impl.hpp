#pragma once
// The state of a CdpSocket, shared by the two files that instantiate its parts of Beast.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tools/browser/cdp_socket.hpp"

namespace qv::tools::browser {

struct CdpSocket::Impl {
  explicit Impl(Strand s) : strand(s), ws(s) {}
  Strand strand;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  boost::beast::flat_buffer buffer;
};

}  // namespace qv::tools::browser
