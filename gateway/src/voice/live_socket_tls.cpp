// The live socket over TLS, with the peer's certificate chain and host name verified.

#include <openssl/ssl.h>

#include "gateway/src/voice/live_socket_beast.hpp"

namespace qv::gateway::voice::live_detail {

asio::awaitable<Result<std::shared_ptr<LiveSocket>>> open_tls(const Target& t, const tcp::resolver::results_type& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  // Verification is set up on the context before the stream is made, because the stream takes
  // these settings over when it is created.
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(ssl::verify_peer);
  tls->set_verify_callback(ssl::host_name_verification(t.host));
  auto s = std::make_shared<TlsLiveSocket>(tls, ex, *tls);
  // Names the wanted host in the TLS greeting, so a server with several certificates can choose;
  // it must precede the handshake.
  if (!SSL_set_tlsext_host_name(s->ws.next_layer().native_handle(), t.host.c_str())) {
    co_return fail("could not set the TLS server name");
  }
  auto& lowest = beast::get_lowest_layer(s->ws);
  // Set once for both the TCP connection and the TLS handshake: 10 seconds together.
  lowest.expires_after(kConnectTime);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
  if (cec) co_return fail(cec.message());
  auto [hec] = co_await s->ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
  // Otherwise the deadline would later cut off the open session.
  lowest.expires_never();
  if (hec) co_return fail(hec.message());
  co_return co_await upgrade_tls(std::move(s), t);
}

}  // namespace qv::gateway::voice::live_detail
