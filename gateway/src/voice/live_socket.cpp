/*
 * Turns a WebSocket address into a connected socket. The address is first cut into the parts that
 * name resolution, TLS and the upgrade request each need; then the host is resolved on the
 * caller's executor, and the scheme picks the TLS or the plain opener. A failure at one step ends
 * the call with an error value, so later steps can rely on a complete target and resolved
 * endpoints.
 */
#include "gateway/src/voice/live_socket.hpp"

#include <boost/asio/this_coro.hpp>

#include "gateway/src/voice/live_socket_beast.hpp"

namespace qv::gateway::voice {
namespace live_detail {
namespace {

Result<Target> split_url(std::string_view url) {
  Target t;
  if (url.starts_with("wss://")) {
    t.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return fail("the live service address must start with ws:// or wss://");
  }
  // A query may follow the host without a slash, so either character ends the authority.
  const size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!t.path.empty() && t.path.front() == '?') t.path.insert(0, "/");
  // Kept as written, with brackets and port; the resolver and the certificate check need the bare
  // host instead.
  t.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("the live service address has a malformed host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return fail("the live service address has a malformed host");
    if (!port.empty()) port.remove_prefix(1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail("the live service address has no host");
  t.host = std::string(host);
  // "host:" counts as having no port, too.
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

}  // namespace
}  // namespace live_detail

boost::asio::awaitable<Result<std::shared_ptr<LiveSocket>>> open_live_socket(std::string url) {
  using namespace live_detail;
  auto target = split_url(url);
  if (!target) co_return fail(std::move(target.error()));
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [ec, endpoints] = co_await resolver.async_resolve(target->host, target->port, use_tuple);
  if (ec) co_return fail(ec.message());
  // The openers borrow the target and endpoints, which stay alive in this coroutine's frame while
  // it awaits them.
  if (target->tls) co_return co_await open_tls(*target, endpoints);
  co_return co_await open_plain(*target, endpoints);
}

}  // namespace qv::gateway::voice
