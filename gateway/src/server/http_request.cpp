/*
 * Moves a request from Beast's parser into the router's plain types. `request_head` copies the
 * head into a `Request` and `answer` hands that to the router, while the body stays on the
 * connection until `WireBody::read` is called and moves it into the same `Request`. The state that
 * `read` leaves behind tells a body never asked for from one read whole and from each way of
 * failing.
 */
#include "gateway/src/server/http_request.hpp"

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "gateway/src/server/http_write.hpp"
#include "gateway/src/server/server_log.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Request request_head(const http::request<http::string_body>& msg) {
  Request r;
  auto method = msg.method_string();
  r.method.assign(method.data(), method.size());
  std::string_view target(msg.target().data(), msg.target().size());
  // The first '?' splits the target: "/a?b=1?c" gives path "/a" and query "b=1?c". Without one,
  // `q` is npos and the whole target becomes the path.
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = target.substr(q + 1);
  for (const auto& f : msg) {
    auto name = f.name_string();
    auto value = f.value();
    r.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  return r;
}

asio::awaitable<Response> answer(const Router& router, Request& request) {
  try {
    co_return co_await router.dispatch(request);
  } catch (const std::exception& e) {
    server_log()->error("server: request failed: {} {}: {}", request.method, request.path, e.what());
  } catch (...) {
    server_log()->error("server: request failed: {} {}", request.method, request.path);
  }
  co_return error_response(500, "The gateway hit an error while doing this");
}

Response payload_too_large() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

// Beast's HTTP errors share one category, so any code of it serves for the comparison. The two
// excluded codes belong to it too, but mean that the peer closed. `body_limit` would pass as a
// parse error, which is why `read` tests for it first.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<std::optional<Response>> WireBody::read(Request& request) {
  if (state_ != BodyState::Unread) co_return error_response(500, "The request's body was already read");
  const auto& head = parser_.get();
  // Only now that the route has admitted the caller is the client told to go on sending.
  if (beast::iequals(head[http::field::expect], "100-continue")) {
    conn_.expire_in(limits_.body_timeout);
    if (co_await write_continue(conn_.stream, head.version())) {
      state_ = BodyState::Lost;
      co_return error_response(400, "The request's body could not be asked for");
    }
  }
  conn_.expire_in(limits_.body_timeout);
  // A body already whole in the buffer (it came with the header) is parsed here and now: Beast's
  // read would hand its completion to the scheduler, waking another thread only to resume this
  // coroutine. What is not yet here is read as usual.
  beast::error_code ec;
  parser_.eager(true);
  // With a declared length of 10 and 4 bytes buffered, `put` takes the 4 and the read below waits
  // for the other 6. Bytes past the body's end stay in `buffer_`.
  while (buffer_.size() != 0 && !parser_.is_done()) {
    const std::size_t used = parser_.put(buffer_.data(), ec);
    buffer_.consume(used);
    // Running out of buffered bytes is no failure: the error is cleared so that the read below
    // still runs.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (!ec && !parser_.is_done()) {
    auto [rec, n] =
        co_await http::async_read(conn_.stream, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
    ec = rec;
  }
  // The handler may run next, and the sweep must not close the connection on the read's old
  // deadline while it works.
  conn_.no_deadline();
  if (ec == http::error::body_limit) {
    state_ = BodyState::TooLarge;
    co_return payload_too_large();
  }
  if (ec) {
    state_ = is_parse_error(ec) ? BodyState::Malformed : BodyState::Lost;
    co_return text_response(400, fmt::format("Failed to read the request body: {}", ec.message()));
  }
  request.body = std::move(parser_.get().body());
  state_ = BodyState::Read;
  co_return std::nullopt;
}

}  // namespace qv::gateway
