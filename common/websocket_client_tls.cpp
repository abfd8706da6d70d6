// Opening a WebSocketClient over TLS: the connection and the TLS handshake. The upgrade is
// instantiated in websocket_client_tls_upgrade.cpp, the messages in websocket_client_tls_io.cpp.

#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/websocket_client_tls.hpp"

namespace qv::websocket_detail {

// Brings up a TLS connection layer by layer: client_context prepares the certificate rules,
// TlsConnection keeps that context beside its stream, and connect_tls configures the stream, then
// runs the TCP connect, the TLS handshake and the upgrade. Each step needs the one before it, and
// the first failure is returned while the half-open connection is destroyed.
extern template class Connection<TlsStream>;
extern template boost::asio::awaitable<Status> upgrade<TlsStream>(TlsStream&, const Target&,
                                                                  const WebSocketOptions&);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

namespace {

// The context lives as long as the connection that uses it.
class TlsConnection : public Connection<TlsStream> {
 public:
  // The base is built before context_, so *context is read while the parameter still holds the
  // pointer, and only then is it moved.
  TlsConnection(asio::any_io_executor executor, std::shared_ptr<ssl::context> context)
      : Connection<TlsStream>(executor, *context), context_(std::move(context)) {}

 private:
  std::shared_ptr<ssl::context> context_;
};

Result<std::shared_ptr<ssl::context>> client_context(const WebSocketOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Leaves TLS 1.2 as the oldest version offered.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  // A ca_file replaces the system's certificates rather than adding to them, so it must hold every
  // root the server's chain may need.
  if (options.ca_file.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->load_verify_file(options.ca_file, ec);
  }
  if (ec) return fail("load trusted certificates: {}", ec.message());
  // Without verify_peer a client handshake goes on whatever the certificate check found. The
  // stream takes this mode over when it is created, so it is set first.
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("TLS set-up: {}", ec.message());
  return context;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> connect_tls(asio::any_io_executor executor,
                                                                      const Target& target,
                                                                      const WebSocketOptions& options) {
  auto context = client_context(options);
  if (!context) co_return fail(std::move(context.error()));
  auto connection = std::make_unique<TlsConnection>(executor, *context);
  auto& ws = connection->stream();
  auto& tls = ws.next_layer();
  // The certificate must name the host of the URL; the name also goes out for servers that host
  // several (SNI).
  tls.set_verify_callback(ssl::host_name_verification(target.host));
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    co_return fail(Error("the host name was refused").context(fmt::format("TLS set-up for {}", target.host)));
  }
  auto connected = co_await connect_tcp(beast::get_lowest_layer(ws), target, options);
  if (!connected) co_return fail(std::move(connected.error()));
  // A fresh allowance for the handshake alone: with a connect_timeout of 10 s, the TCP connect,
  // this handshake and the upgrade may each take 10 s.
  beast::get_lowest_layer(ws).expires_after(options.connect_timeout);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail(Error(hec.message()).context(fmt::format("TLS handshake with {}", target.host)));
  // The WebSocket stream keeps its own time-outs from here; a deadline left on the TCP layer would
  // cut off later reads and writes.
  beast::get_lowest_layer(ws).expires_never();
  auto upgraded = co_await upgrade(ws, target, options);
  if (!upgraded) co_return fail(std::move(upgraded.error()));
  co_return std::unique_ptr<WebSocketClient>(std::move(connection));
}

}  // namespace qv::websocket_detail
