// The live socket over plain TCP: for a loopback stand-in of the service.

#include "gateway/src/voice/live_socket_beast.hpp"

namespace qv::gateway::voice::live_detail {

asio::awaitable<Result<std::shared_ptr<LiveSocket>>> open_plain(const Target& t, const tcp::resolver::results_type& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<BeastLiveSocket<beast::tcp_stream>>(nullptr, ex);
  auto& lowest = beast::get_lowest_layer(s->ws);
  lowest.expires_after(kConnectTime);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
  lowest.expires_never();
  if (cec) co_return fail(cec.message());
  co_return co_await handshake(std::move(s), t);
}

}  // namespace qv::gateway::voice::live_detail
