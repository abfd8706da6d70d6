#pragma once
// Writing answers on a connection of the HTTP server. Apart from the reading side so that each half of
// Beast's templates is compiled in a file of its own. Only the server's files include this.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {

// Writes `response` as HTTP/`version` (11 for 1.1). A HEAD answer carries the headers, Content-Length
// included, but never the body; 1xx, 204 and 304 never carry a body.
boost::asio::awaitable<boost::beast::error_code> write_response(boost::beast::tcp_stream& stream,
                                                                Response response, unsigned version,
                                                                bool keep_alive, bool head);

// The header of a streamed answer (`response.stream` set): chunked on HTTP/1.1; on HTTP/1.0 the body
// runs until the connection closes, so the answer never keeps the connection alive there.
boost::asio::awaitable<boost::beast::error_code> write_stream_head(boost::beast::tcp_stream& stream,
                                                                   const Response& response, unsigned version,
                                                                   bool keep_alive);
// One piece of a streamed body: a chunk on HTTP/1.1, the bytes alone on HTTP/1.0.
boost::asio::awaitable<boost::beast::error_code> write_stream_piece(boost::beast::tcp_stream& stream,
                                                                    const std::string& piece,
                                                                    unsigned version);
// The end of a streamed body (the last chunk on HTTP/1.1; nothing on HTTP/1.0).
boost::asio::awaitable<boost::beast::error_code> write_stream_end(boost::beast::tcp_stream& stream,
                                                                  unsigned version);

// The interim "100 Continue" answer.
boost::asio::awaitable<boost::beast::error_code> write_continue(boost::beast::tcp_stream& stream,
                                                                unsigned version);

}  // namespace qv::gateway
