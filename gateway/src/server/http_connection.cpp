#include "gateway/src/server/http_connection.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/as_tuple.hpp"
#include "gateway/src/server/body_stream.hpp"
#include "gateway/src/server/http_request.hpp"
#include "gateway/src/server/http_write.hpp"
#include "gateway/src/server/server_log.hpp"
#include "gateway/src/server/websocket_upgrade.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using qv::use_tuple;

// After a refused or unread body the client may still be sending; reading (and dropping) a bounded
// amount of it before closing lets the client receive the answer instead of a connection reset.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kDrainTime = 2s;
// Room in the read buffer beyond the header limit, so the parser reports the limit before the buffer
// is full; bodies stream through the buffer, so it never needs more.
constexpr std::size_t kReadSlack = 4 * 1024;
// What a request that arrives while the gateway stops is told: it was not started.
constexpr std::string_view kStoppingAnswer =
    "The gateway is stopping, so this request was not started and nothing was changed. Try again once it "
    "is back.";

// Whether an unfinished request line holds a target over the limit: the target runs from the line's
// first space to the next one (or to the end of what arrived).
bool target_over_limit(const beast::flat_buffer& buffer, std::size_t target_limit) {
  std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
  seen = seen.substr(0, seen.find("\r\n"));
  const auto begin = seen.find(' ');
  if (begin == std::string_view::npos) return seen.size() > target_limit;
  const auto end = seen.find(' ', begin + 1);
  const auto length = (end == std::string_view::npos ? seen.size() : end) - begin - 1;
  return length > target_limit;
}

asio::awaitable<void> drain_input(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < kDrainLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    total += n;
  }
}

// The answer to a request the frame refuses on its header alone, before any route sees it; the
// connection closes after it. None when the header is acceptable, or when reading it failed in a way
// that leaves nobody to answer.
std::optional<Response> refusal_of_head(const beast::error_code& ec, const RequestParser& parser,
                                        const beast::flat_buffer& buffer, const ServerLimits& limits) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // The parser knows the target once the request line is complete; before that, the line is what
    // is too long.
    const auto target = parser.get().target();
    const bool target_too_long =
        target.empty() ? target_over_limit(buffer, limits.target_limit) : target.size() > limits.target_limit;
    return target_too_long ? text_response(414, "Request target too long")
                           : text_response(431, "Request header fields too large");
  }
  // The parser refuses a declared Content-Length above the limit while reading the header.
  if (ec == http::error::body_limit) return payload_too_large();
  if (ec) {
    if (!is_parse_error(ec)) return std::nullopt;
    return text_response(400, fmt::format("Malformed request: {}", ec.message()));
  }
  const auto& head = parser.get();
  if (head.target().size() > limits.target_limit) return text_response(414, "Request target too long");
  // A body framed any other way than by a length or a final `chunked` cannot be delimited the way
  // every intermediary would: reading it as we guess would let its bytes pass as another request.
  if (head.count(http::field::transfer_encoding) != 0 &&
      (!parser.chunked() || head.count(http::field::content_length) != 0)) {
    return text_response(400, "Unsupported Transfer-Encoding");
  }
  return std::nullopt;
}

// The next request's header. A header already whole in the buffer (the bytes the idle wait read, or
// a pipelined request) is parsed here and now: Beast's read would hand its completion to the
// scheduler, waking another thread only to resume this coroutine, once per request.
asio::awaitable<beast::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             RequestParser& parser) {
  beast::error_code ec;
  if (buffer.size() != 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (!ec && parser.is_header_done()) co_return ec;
    if (ec && ec != http::error::need_more) co_return ec;
  }
  auto [rec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  co_return rec;
}

// What the two halves of a streamed answer tell each other.
struct StreamWatch {
  bool writing = true;       // the writer has not finished yet
  bool client_gone = false;  // the read side closed while the body was being written
};

// Each piece as the body yields it, then the body's end. Waiting for the next piece has no deadline
// (a model may think for a while); each write has the body's time. With a `watch`, a client that left
// ends the answer, and the watch's read is stopped once the writing is over.
asio::awaitable<beast::error_code> write_pieces(Connection& conn, BodyStream& body, unsigned version,
                                                const ServerLimits& limits, StreamWatch* watch) {
  beast::error_code ec;
  for (;;) {
    conn.no_deadline();
    std::optional<std::string> piece = co_await body.next_chunk();
    if (watch && watch->client_gone) {
      ec = asio::error::connection_aborted;
      break;
    }
    conn.expire_in(limits.body_timeout);
    if (!piece) {
      ec = co_await write_stream_end(conn.stream, version);
      break;
    }
    ec = co_await write_stream_piece(conn.stream, *piece, version);
    if (ec) break;
  }
  if (watch) {
    watch->writing = false;
    beast::error_code ignored;
    conn.stream.socket().cancel(ignored);
  }
  co_return ec;
}

// Reads the connection while the answer is being written. The end of the read side means the client
// has left: the body is abandoned at once, so that its producer stops now instead of at its next
// piece. Bytes that arrive instead (a pipelined request) are kept in `buffer` for the next request
// and end the watch.
asio::awaitable<void> watch_reads(Connection& conn, beast::flat_buffer& buffer, BodyStream& body,
                                  StreamWatch& watch) {
  auto [ec, n] = co_await conn.stream.async_read_some(buffer.prepare(kReadSlack), use_tuple);
  if (!ec) {
    buffer.commit(n);
    co_return;
  }
  if (!watch.writing) co_return;  // stopped by the writer
  watch.client_gone = true;
  body.abandon();
}

// A streamed answer: the header at once, then the pieces. When the request was read whole (`watch`),
// the read side is watched meanwhile; otherwise what is still on the wire belongs to the request.
asio::awaitable<beast::error_code> write_streamed(Connection& conn, beast::flat_buffer& buffer,
                                                  Response response, unsigned version, bool keep_alive,
                                                  bool watch, const ServerLimits& limits) {
  std::shared_ptr<BodyStream> body = std::move(response.stream);
  conn.expire_in(limits.body_timeout);
  auto ec = co_await write_stream_head(conn.stream, response, version, keep_alive);
  if (ec) co_return ec;
  if (!watch) co_return co_await write_pieces(conn, *body, version, limits, nullptr);
  using namespace asio::experimental::awaitable_operators;
  StreamWatch state;
  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  asio::awaitable<beast::error_code> both =
      write_pieces(conn, *body, version, limits, &state) && watch_reads(conn, buffer, *body, state);
  co_return co_await std::move(both);
}

}  // namespace

void close_socket(Connection& c) {
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

asio::awaitable<void> serve_requests(Connection& conn, const Router& router, const ServerLimits& limits,
                                     const std::atomic<bool>& stopping) {
  auto& stream = conn.stream;
  beast::flat_buffer buffer(limits.header_limit + kReadSlack);
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // A kept-alive connection may idle this long; its next request then has the header time.
      conn.expire_in(limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSlack), use_tuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    conn.expire_in(limits.header_timeout);
    beast::error_code ec = co_await read_head(stream, buffer, parser);
    if (auto refusal = refusal_of_head(ec, parser, buffer, limits)) {
      conn.busy = true;
      conn.expire_in(limits.body_timeout);
      auto wec = co_await write_response(stream, std::move(*refusal), 11, false, false);
      if (!wec) co_await drain_input(stream);
      co_return;
    }
    if (ec) co_return;  // timed out, closed or reset: nobody to answer
    conn.busy = true;
    conn.no_deadline();  // a handler may take its time
    const auto& head = parser.get();
    const unsigned version = head.version();
    const bool is_head = head.method() == http::verb::head;
    bool keep_alive = head.keep_alive();
    Request request = request_head(head);
    if (!conn.peer_address.empty()) request.peer_address = conn.peer_address;
    if (!conn.local_address.empty()) request.local_address = conn.local_address;
    std::shared_ptr<WireBody> body;
    if (!parser.is_done()) {
      body = std::make_shared<WireBody>(conn, buffer, parser, limits);
      request.unread_body = body;
    }
    // What arrives once the gateway is stopping is not started: its body stays unread, and the
    // connection ends after the answer.
    // (Not a conditional expression around the co_await: g++ 12 destroys its temporaries twice.)
    Response response;
    if (stopping) {
      response = error_response(503, kStoppingAnswer);
    } else {
      response = co_await answer(router, request);
    }
    request.unread_body.reset();

    bool drain = false;
    switch (body ? body->state() : BodyState::Read) {
      case BodyState::Read:
        break;
      case BodyState::Unread:  // still on the wire: it must not be read as the next request
      case BodyState::TooLarge:
      case BodyState::Malformed:
        keep_alive = false;
        drain = true;
        break;
      case BodyState::Lost:
        co_return;
    }
    if (auto upgrade = upgrade_of(response)) {
      if (version == 11 && !drain && !stopping) {
        WebSocketSession session = std::move(upgrade->session);
        co_await run_websocket(conn, parser.get(), std::move(session), limits);
        co_return;
      }
      const int status = version != 11 ? 426 : stopping ? 503 : 400;
      response = text_response(status, "The connection cannot be upgraded");
      keep_alive = false;
    }
    if (stopping) keep_alive = false;
    const bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
    beast::error_code wec;
    if (response.stream && !is_head && !bodyless) {
      if (version < 11) keep_alive = false;  // the body ends where the connection does
      wec = co_await write_streamed(conn, buffer, std::move(response), version, keep_alive, !drain, limits);
    } else {
      response.stream.reset();
      conn.expire_in(limits.body_timeout);
      wec = co_await write_response(stream, std::move(response), version, keep_alive, is_head);
    }
    if (wec) co_return;
    conn.answered = true;
    if (drain) co_await drain_input(stream);
    if (!keep_alive) co_return;
    conn.idle_since = SteadyClock::now().time_since_epoch().count();
    conn.busy = false;
    // shutdown() leaves busy connections alone, so one that was busy then must notice by itself.
    if (stopping) co_return;
  }
}

}  // namespace qv::gateway
