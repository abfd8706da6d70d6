#include "gateway/src/server/http_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, Response r, unsigned version,
                                                  bool keep_alive, bool head) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers.fields()) res.insert(name, value);
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  const bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  if (bodyless) {
    r.body.clear();
  } else {
    res.content_length(r.body.size());
  }
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  http::response_serializer<http::string_body> sr(res);
  // A HEAD answer carries the GET answer's headers, Content-Length included, but never its body.
  auto [ec, n] = head ? co_await http::async_write_header(stream, sr, use_tuple)
                      : co_await http::async_write(stream, sr, use_tuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_continue(beast::tcp_stream& stream, unsigned version) {
  http::response<http::empty_body> go_on(http::status::continue_, version);
  auto [ec, n] = co_await http::async_write(stream, go_on, use_tuple);
  co_return ec;
}

}  // namespace qv::gateway
