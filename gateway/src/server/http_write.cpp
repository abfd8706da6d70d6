#include "gateway/src/server/http_write.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include "common/as_tuple.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using qv::use_tuple;

// Writes what the socket takes without waiting; the bytes written (0 on an error, which the
// asynchronous write that follows then meets and reports).
template <class Buffers>
std::size_t write_what_fits(beast::tcp_stream& stream, const Buffers& buffers) {
  auto& socket = stream.socket();
  beast::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t n = socket.write_some(buffers, ec);
  return ec ? 0 : n;
}

// The header as Beast's serializer lays it out: the status line, each field as it was set, an empty
// line. Written by hand because the stream operator Beast offers builds an ostringstream, with its
// locale, for every answer.
std::string lay_out(const http::response_header<>& header) {
  const std::string_view reason = header.reason();
  std::string out;
  out.reserve(256);
  out += "HTTP/";
  out += static_cast<char>('0' + header.version() / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + header.version() % 10);
  out += ' ';
  out += std::to_string(header.result_int());
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& field : header) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The header and the body go out in one gathered write. Answers with
// a whole body are never chunked, so this is byte for byte what Beast's serializer would send, at a
// fraction of the compile cost of its asynchronous write (each of its body and buffer types is another
// instantiation of the stream's write). Streamed bodies frame their own chunks below.
asio::awaitable<beast::error_code> write_message(beast::tcp_stream& stream,
                                                 const http::response_header<>& header,
                                                 const std::string& body) {
  const std::string head = lay_out(header);
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  // An answer that fits the socket's send buffer (nearly all do) is written here and now: the
  // asynchronous write would find the socket writable, write at once and still hand its completion
  // to the scheduler, waking another thread only to resume this coroutine. What does not fit goes
  // out asynchronously from where the first write stopped.
  std::size_t written = write_what_fits(stream, parts);
  if (written == asio::buffer_size(parts)) co_return beast::error_code{};
  for (auto& part : parts) {
    const std::size_t skip = std::min(written, part.size());
    part += skip;
    written -= skip;
  }
  auto [ec, n] = co_await asio::async_write(stream, parts, use_tuple);
  co_return ec;
}

// Every answer: a link followed from one of the gateway's pages must not tell the site it leads to
// which page (and which ids in its address) the user was on.
void no_referrer(http::response<http::empty_body>& res) {
  if (res.find("Referrer-Policy") == res.end()) res.set("Referrer-Policy", "no-referrer");
}

}  // namespace

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, Response r, unsigned version,
                                                  bool keep_alive, bool head) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers.fields()) res.insert(name, value);
  no_referrer(res);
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

asio::awaitable<beast::error_code> write_stream_head(beast::tcp_stream& stream, const Response& r,
                                                     unsigned version, bool keep_alive) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers.fields()) res.insert(name, value);
  no_referrer(res);
  res.erase(http::field::transfer_encoding);
  res.erase(http::field::content_length);
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  if (version >= 11) {
    res.set(http::field::transfer_encoding, "chunked");
    res.keep_alive(keep_alive);
  } else {
    res.keep_alive(false);
  }
  co_return co_await write_message(stream, res.base(), {});
}

asio::awaitable<beast::error_code> write_stream_piece(beast::tcp_stream& stream, const std::string& piece,
                                                      unsigned version) {
  if (piece.empty()) co_return beast::error_code{};
  if (version < 11) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
    co_return ec;
  }
  char size_line[24];
  const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  static constexpr char kCrlf[] = "\r\n";
  const std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<size_t>(len)),
                                                asio::buffer(piece), asio::buffer(kCrlf, 2)};
  auto [ec, n] = co_await asio::async_write(stream, parts, use_tuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_stream_end(beast::tcp_stream& stream, unsigned version) {
  if (version < 11) co_return beast::error_code{};
  static constexpr char kLastChunk[] = "0\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kLastChunk, 5), use_tuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_continue(beast::tcp_stream& stream, unsigned version) {
  http::response_header<> go_on;
  go_on.version(version);
  go_on.result(http::status::continue_);
  co_return co_await write_message(stream, go_on, {});
}

}  // namespace qv::gateway
