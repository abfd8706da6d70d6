#pragma once
// The gateway's life once its listener is bound: loading the world, serving, and the graceful
// shutdown. Kept apart from the process set-up because this coroutine is the costliest code to compile.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/result.hpp"

namespace qv {
class BlockingPools;
class HttpClient;
}  // namespace qv

namespace qv::config {
struct AppConfig;
}  // namespace qv::config

namespace qv::gateway {

class HttpServer;
class LlmAdapterFactory;
struct ListenAddress;

// Everything after the listener is bound, on the runtime: returns when the gateway has shut down.
boost::asio::awaitable<Status> gateway_body(boost::asio::io_context& io, boost::asio::signal_set& signals,
                                            std::shared_ptr<const config::AppConfig> config, bool open_flag,
                                            BlockingPools& pools, const LlmAdapterFactory& adapters,
                                            std::shared_ptr<HttpClient> outgoing, HttpServer& http,
                                            const ListenAddress& address);

}  // namespace qv::gateway
