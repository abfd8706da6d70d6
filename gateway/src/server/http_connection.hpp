#pragma once
// One accepted connection of the HTTP server and the loop that answers its requests. Apart from the
// accept loop so that Beast's reading templates and Asio's acceptor are compiled in files of their
// own. Only the server's files include this.

#include <atomic>
#include <chrono>
#include <limits>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "gateway/src/server/http_server.hpp"
#include "gateway/src/server/router.hpp"

namespace qv::gateway {

using SteadyClock = std::chrono::steady_clock;

inline constexpr SteadyClock::rep kNoDeadline = std::numeric_limits<SteadyClock::rep>::max();

struct Connection {
  Connection(boost::asio::ip::tcp::socket s, bool loopback, std::string peer_address = {},
             std::string local_address = {})
      : stream(std::move(s)),
        loopback(loopback),
        peer_address(std::move(peer_address)),
        local_address(std::move(local_address)) {}
  boost::beast::tcp_stream stream;
  const bool loopback;
  // The peer's address as accepted (empty when it could not be read): it never changes for the
  // connection's life, so no request asks the system again.
  const std::string peer_address;
  // The address it arrived at, read once likewise.
  const std::string local_address;
  // When the current read or write must have finished; the server's sweep closes the connection
  // after that. One shared sweep instead of a timer per operation keeps time-outs off the request
  // path.
  std::atomic<SteadyClock::rep> deadline{kNoDeadline};
  void expire_in(std::chrono::milliseconds d) {
    deadline.store((SteadyClock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void no_deadline() { deadline.store(kNoDeadline, std::memory_order_relaxed); }
  // Written on the connection's strand, read by the acceptor when it picks a connection to close.
  std::atomic<bool> busy{false};      // from a request's header to the end of its answer
  std::atomic<bool> answered{false};  // once its first answer is written
  std::atomic<SteadyClock::rep> idle_since{SteadyClock::now().time_since_epoch().count()};
  bool evicted = false;  // guarded by HttpServer::Impl::mu
};

// Shuts the socket down both ways and closes it; errors are of no interest by then.
void close_socket(Connection& conn);

// Answers the requests that arrive on `conn` with `router`, one at a time, until the connection is
// closed, fails, times out or is not to be kept alive. Once `stopping` is set, the answer in progress is
// the connection's last. The caller closes the socket afterwards.
boost::asio::awaitable<void> serve_requests(Connection& conn, const Router& router,
                                            const ServerLimits& limits, const std::atomic<bool>& stopping);

}  // namespace qv::gateway
