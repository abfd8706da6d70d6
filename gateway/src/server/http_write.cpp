#include "gateway/src/server/http_write.hpp"

#include <array>
#include <sstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Beast lays out the header; the header and the body then go out in one gathered write. Answers are
// never chunked, so this is byte for byte what Beast's serializer would send, at a fraction of the
// compile cost of its asynchronous write (each of its body and buffer types is another instantiation
// of the stream's write).
asio::awaitable<beast::error_code> write_message(beast::tcp_stream& stream,
                                                 const http::response_header<>& header,
                                                 const std::string& body) {
  std::ostringstream laid_out;
  laid_out << header;
  const std::string head = std::move(laid_out).str();
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(stream, parts, use_tuple);
  co_return ec;
}

}  // namespace

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, Response r, unsigned version,
                                                  bool keep_alive, bool head) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers.fields()) res.insert(name, value);
  // The frame alone frames the body, always by its length.
  res.erase(http::field::transfer_encoding);
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  const bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  if (bodyless) {
    r.body.clear();
  } else {
    res.content_length(r.body.size());
  }
  res.keep_alive(keep_alive);
  // A HEAD answer carries the GET answer's headers, Content-Length included, but never its body.
  if (head) r.body.clear();
  co_return co_await write_message(stream, res.base(), r.body);
}

asio::awaitable<beast::error_code> write_continue(beast::tcp_stream& stream, unsigned version) {
  http::response_header<> go_on;
  go_on.version(version);
  go_on.result(http::status::continue_);
  co_return co_await write_message(stream, go_on, {});
}

}  // namespace qv::gateway
