#include "gateway/src/server/http_server_impl.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/as_tuple.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/server/server_log.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using qv::use_tuple;

// Out of descriptors, accepting again at once would only fail again.
constexpr auto kAcceptPause = 100ms;

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().is_loopback();
  return a.is_loopback();
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (true) {
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) {
      if (stopping || !acceptor.is_open()) break;
      // Typically out of file descriptors: pause instead of spinning, and say so once, not every
      // 100 ms for as long as it lasts.
      if (!accept_failing) server_log()->warn("server: accept failed: {}; retrying", ec.message());
      accept_failing = true;
      asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (accept_failing) server_log()->info("server: accepting connections again");
    accept_failing = false;
    start_connection(std::move(socket));
  }
  {
    std::lock_guard lock(mu);
    accepting = false;
  }
  maybe_stopped();
}

void HttpServer::Impl::start_connection(tcp::socket socket) {
  beast::error_code pec;
  const auto peer = socket.remote_endpoint(pec);
  // A streamed answer goes out in several writes (the head, each piece, the end); with Nagle's
  // rule each small write after the first would wait for the client's delayed acknowledgement.
  beast::error_code nec;
  socket.set_option(tcp::no_delay(true), nec);
  beast::error_code lec;
  const auto local = socket.local_endpoint(lec);
  auto conn = std::make_shared<Connection>(std::move(socket), !pec && is_loopback(peer.address()),
                                           pec ? std::string() : peer.address().to_string(),
                                           lec ? std::string() : local.address().to_string());
  if (!admit(conn)) {
    close_socket(*conn);
    return;
  }
  // The connection's scope lets what its requests change be told from what others change.
  ScopedExecutor ex(conn->stream.get_executor(), std::make_shared<WorkScope>());
  asio::co_spawn(ex, serve_connection(conn), log_task_failure);
}

void HttpServer::Impl::take_queued_connections() {
  // Only what waits now: connections arriving as fast as they are taken would otherwise keep the
  // listener open, and the stop waiting, for as long as the flood lasts.
  std::size_t waiting = asio::socket_base::max_listen_connections;
  tcp_info info{};
  socklen_t length = sizeof info;
  // Of a listening socket, Linux tells the length of its queue of accepted connections here.
  if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
    waiting = info.tcpi_unacked;
  }
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  for (std::size_t taken = 0; !ec && taken < waiting; ++taken) {
    tcp::socket socket(asio::make_strand(io));
    acceptor.accept(socket, ec);
    if (!ec) start_connection(std::move(socket));
  }
}

asio::awaitable<void> HttpServer::Impl::sweep_loop() {
  auto self = shared_from_this();
  const auto shortest = std::min({limits.header_timeout, limits.body_timeout, limits.idle_timeout});
  const auto interval = std::clamp<std::chrono::milliseconds>(shortest / 4, 50ms, 1s);
  while (!swept_out) {
    sweep_timer.expires_after(interval);
    auto [ec] = co_await sweep_timer.async_wait(use_tuple);
    if (ec || swept_out) break;
    const auto now = SteadyClock::now().time_since_epoch().count();
    std::vector<std::shared_ptr<Connection>> late;
    {
      std::lock_guard lock(mu);
      for (const auto& c : connections) {
        if (c->deadline.load(std::memory_order_relaxed) < now) late.push_back(c);
      }
    }
    for (auto& c : late) {
      asio::post(c->stream.get_executor(), [c] {
        // Checked again on the connection's strand: it may have moved on to its next phase.
        if (c->deadline.load(std::memory_order_relaxed) < SteadyClock::now().time_since_epoch().count()) {
          close_socket(*c);
        }
      });
    }
  }
}

void HttpServer::Impl::stop_sweeping() {
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    self->swept_out = true;
    self->sweep_timer.cancel();
  });
}

bool HttpServer::Impl::admit(const std::shared_ptr<Connection>& conn) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mu);
    const std::size_t cap = limits.max_connections + (conn->loopback ? limits.loopback_headroom : 0);
    if (connections.size() - evicting >= cap) {
      for (const auto& c : connections) {
        if (c->evicted || c->busy) continue;
        if (!victim || c->idle_since.load() < victim->idle_since.load()) victim = c;
      }
      if (victim) {
        victim->evicted = true;
        ++evicting;
      }
      if (!at_cap) {
        server_log()->warn(
            "server: {} connections open, the most allowed; closing the longest idle ones first", cap);
      }
      at_cap = true;
    } else {
      at_cap = false;
    }
    if (!victim && at_cap) return false;
    connections.insert(conn);
  }
  if (victim)
    asio::post(victim->stream.get_executor(), [self = shared_from_this(), victim] { self->evict(victim); });
  return true;
}

void HttpServer::Impl::evict(const std::shared_ptr<Connection>& conn) {
  // Runs on the connection's strand: a request that began meanwhile is left to finish.
  if (conn->busy) {
    std::lock_guard lock(mu);
    if (conn->evicted) {
      conn->evicted = false;
      --evicting;
    }
    return;
  }
  close_socket(*conn);
}

asio::awaitable<void> HttpServer::Impl::serve_connection(std::shared_ptr<Connection> conn) {
  // Whatever goes wrong with one connection ends that connection, never the process's hold on its
  // socket: it is closed and forgotten below in every case.
  try {
    co_await serve_requests(*conn, *router, limits, stopping);
  } catch (const std::exception& e) {
    server_log()->error("server: connection failed: {}", e.what());
  } catch (...) {
    server_log()->error("server: connection failed");
  }
  close_socket(*conn);
  connection_ended(conn);
}

}  // namespace qv::gateway
