#pragma once
// A request on its way from the wire to the router: its head converted, its body read only once the
// route has admitted the caller, the router's answer taken whatever happens. Apart from the
// connection's loop so that Beast's body-reading templates are compiled in a file of their own. Only
// the server's files include this.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/src/server/http_connection.hpp"

namespace qv::gateway {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The request without its body, as the router takes it.
Request request_head(const boost::beast::http::request<boost::beast::http::string_body>& msg);

// The router's answer to `request`; a 500, logged, when an exception escapes it.
boost::asio::awaitable<Response> answer(const Router& router, Request& request);

// What became of a request's body; the connection's fate after the answer follows from it.
enum class BodyState {
  Unread,     // no handler asked for it: it is still on the wire
  Read,       // read whole (or there was none)
  TooLarge,   // refused with 413 part-way
  Malformed,  // refused with 400
  Lost,       // the connection failed or timed out while reading it
};

// The body still on `conn` behind the header `parser` has read; it reads through `buffer`, which may
// already hold its first bytes. All four must outlive it.
class WireBody final : public BodySource {
 public:
  WireBody(Connection& conn, boost::beast::flat_buffer& buffer, RequestParser& parser,
           const ServerLimits& limits)
      : conn_(conn), buffer_(buffer), parser_(parser), limits_(limits) {}

  // Sends "100 Continue" first when the client waits for it. Reads at most once; a second call
  // answers 500.
  boost::asio::awaitable<std::optional<Response>> read(Request& request) override;

  BodyState state() const { return state_; }

 private:
  Connection& conn_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const ServerLimits& limits_;
  BodyState state_ = BodyState::Unread;
};

// The 413 answer to a body over the limit, whether its declared length or its chunks exceed it.
Response payload_too_large();

// Whether `ec` means the client sent something that is not HTTP, as opposed to the connection ending.
bool is_parse_error(const boost::beast::error_code& ec);

}  // namespace qv::gateway
