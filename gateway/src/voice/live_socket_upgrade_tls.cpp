// The WebSocket handshake of the live socket over TLS.
#include "gateway/src/voice/live_socket_beast.hpp"

namespace qv::gateway::voice::live_detail {

asio::awaitable<Result<std::shared_ptr<LiveSocket>>> upgrade_tls(std::shared_ptr<TlsLiveSocket> s, const Target& t) {
  co_return co_await handshake(std::move(s), t);
}

}  // namespace qv::gateway::voice::live_detail
