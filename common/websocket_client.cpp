/*
 * Opens outgoing WebSocket connections: the URL is split into a Target, whose tls flag then
 * selects the TLS or the plain connector. The connect_tcp step resolves the name and makes the TCP
 * connection. Failures travel back as error results, with the cause wrapped in the step that
 * failed.
 */
#include "common/websocket_client.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "common/websocket_client_impl.hpp"

namespace qv {

namespace asio = boost::asio;
using websocket_detail::Target;

WebSocketClient::~WebSocketClient() = default;

namespace {

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("the WebSocket URL is not a valid absolute URL");
  Target t;
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return fail("the WebSocket URL must begin with ws:// or wss://, not {}://", scheme);
  }
  if (parsed->has_userinfo()) return fail("the WebSocket URL must not carry a user name or password");
  // Decoded, and an IPv6 address without its brackets.
  t.host = std::string(parsed->host_address());
  if (t.host.empty()) return fail("the WebSocket URL has no host");
  const bool has_port = parsed->has_port() && !parsed->port().empty();
  t.port = has_port ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  // Keeps the encoded form with any port the URL gave, unlike the decoded host used for the
  // look-up.
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.resource = std::string(parsed->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
  return t;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> WebSocketClient::connect(
    asio::any_io_executor executor, const std::string& url, const WebSocketOptions& options) {
  auto target = parse_target(url);
  if (!target) co_return fail(std::move(target.error()));
  // Awaited apart from the co_return, and with references: g++ 12 destroyed the by-value
  // arguments of a `co_return co_await` call twice.
  Result<std::unique_ptr<WebSocketClient>> opened = fail("not connected");
  if (target->tls) {
    opened = co_await websocket_detail::connect_tls(executor, *target, options);
  } else {
    opened = co_await websocket_detail::connect_plain(executor, *target, options);
  }
  co_return opened;
}

namespace websocket_detail {

asio::awaitable<Status> connect_tcp(boost::beast::tcp_stream& tcp, const Target& target,
                                    const WebSocketOptions& options) {
  asio::ip::tcp::resolver resolver(tcp.get_executor());
  // With as_tuple a failure arrives as an error code beside the result instead of as an exception,
  // so it can be given context.
  auto [rec, endpoints] =
      co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(Error(rec.message()).context(fmt::format("resolve {}", target.host)));
  tcp.expires_after(options.connect_timeout);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec)
    co_return fail(Error(cec.message()).context(fmt::format("connect {}:{}", target.host, target.port)));
  // Clears the deadline set for connecting, which would otherwise cut off later reads and writes
  // on the same stream.
  tcp.expires_never();
  co_return Status{};
}

}  // namespace websocket_detail
}  // namespace qv
