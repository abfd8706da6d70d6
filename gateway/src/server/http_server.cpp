/*
 * Starts and stops the HTTP server around one shared `Impl`. `bind` reserves the port, `listen`
 * opens the queue and `serve` spawns the accept and sweep loops on the acceptor's strand.
 * `shutdown` marks the server as stopping, closes the listener and starts the grace timer; the end
 * comes through `maybe_stopped` once nothing is left, or through `force_stop` when the timer
 * fires. Both take `on_stopped` out under `mu`, so whichever comes first runs it and the other
 * finds it empty.
 */
#include "gateway/src/server/http_server.hpp"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "gateway/src/server/http_server_impl.hpp"
#include "gateway/src/server/server_log.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void HttpServer::Impl::log_task_failure(std::exception_ptr e) {
  // A coroutine that ended normally reports a null pointer, and rethrowing that is not allowed.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    server_log()->error("server: connection task failed: {}", ex.what());
  } catch (...) {
    server_log()->error("server: connection task failed");
  }
}

void HttpServer::Impl::connection_ended(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(mu);
    if (conn->evicted) --evicting;
    connections.erase(conn);
  }
  // Called after the lock is released, because `maybe_stopped` locks `mu` itself and the mutex is
  // not recursive. The erase must come first, or the last connection would still count as open.
  maybe_stopped();
}

void HttpServer::Impl::maybe_stopped() {
  std::function<void()> done;
  {
    std::lock_guard lock(mu);
    // Each connection that ends asks again, so this must hold back until stopping has begun, the
    // accept loop is over and the set is empty. An empty `on_stopped` means the stop was already
    // reported.
    if (!stopping || accepting || !connections.empty() || !on_stopped) return;
    done = std::move(on_stopped);
    on_stopped = nullptr;
  }
  // This can run on any connection's thread, and a timer must not be used from two threads at
  // once, so the cancel goes through the strand that owns it. Holding `self` keeps the timer alive
  // until then.
  asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->grace_timer.cancel(); });
  stop_sweeping();
  // Run without `mu` held, so the callback may call back into the server without deadlock.
  done();
}

void HttpServer::Impl::force_stop() {
  std::vector<std::shared_ptr<Connection>> open;
  std::function<void()> done;
  {
    std::lock_guard lock(mu);
    open.assign(connections.begin(), connections.end());
    done = std::move(on_stopped);
    on_stopped = nullptr;
  }
  if (!done) return;
  server_log()->warn("server: {} connection(s) still busy after the grace period; closing them", open.size());
  // Each socket is closed on its own executor, never beside an operation running there. `done`
  // does not wait for these closes.
  for (auto& c : open) asio::post(c->stream.get_executor(), [c] { close_socket(*c); });
  stop_sweeping();
  done();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(asio::io_context& io, const std::string& address,
                                                     std::uint16_t port, ServerLimits limits) {
  auto impl = std::make_shared<Impl>(io, limits);
  const std::string where = fmt::format("{}:{}", address, port);
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(address, std::to_string(port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    return fail(Error(ec ? ec.message() : "no address").context(fmt::format("cannot resolve {}", address)));
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  auto& acceptor = impl->acceptor;
  // `ec` is captured by reference, so the message is that of the step that has just failed.
  auto step = [&](const char* what) {
    return fail(Error(ec.message()).context(fmt::format("failed to {} the listener on {}", what, where)));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return step("open");
  // Must be set before the bind to have effect; otherwise connections lingering from an earlier
  // run could keep the port from being bound again.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return step("configure");
  acceptor.bind(endpoint, ec);
  if (ec) return step("bind");
  // Read back from the socket because the requested port may be 0; `port()` then reports the one
  // the system picked.
  impl->local = acceptor.local_endpoint(ec);
  if (ec) return step("inspect");
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Status HttpServer::listen() {
  if (impl_->listening) return Status{};
  beast::error_code ec;
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(Error(ec.message())
                    .context(fmt::format("failed to start the listener on {}:{}",
                                         impl_->local.address().to_string(), impl_->local.port())));
  }
  impl_->listening = true;
  server_log()->info("listening on {}:{}", impl_->local.address().to_string(), impl_->local.port());
  // Where a person goes next: the dashboard's address (a named host, where passkeys work, whenever
  // this computer reaches the listener as localhost).
  const auto address = impl_->local.address();
  const bool local = address.is_loopback() || address.is_unspecified();
  const std::string host = local             ? std::string("localhost")
                           : address.is_v6() ? "[" + address.to_string() + "]"
                                             : address.to_string();
  server_log()->info("Dashboard: http://{}:{}/", host, impl_->local.port());
  return Status{};
}

std::uint16_t HttpServer::port() const {
  return impl_->local.port();
}

std::string HttpServer::address() const {
  return impl_->local.address().to_string();
}

void HttpServer::serve(std::shared_ptr<const Router> router) {
  if (auto s = listen(); !s) server_log()->error("server: {}", s.error().joined());
  impl_->router = std::move(router);
  {
    std::lock_guard lock(impl_->mu);
    // Set before the loops are spawned: a shutdown arriving before the accept loop first runs
    // would otherwise find nothing open and report the stop too early.
    impl_->accepting = true;
  }
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), Impl::log_task_failure);
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->sweep_loop(), Impl::log_task_failure);
}

void HttpServer::shutdown(std::chrono::milliseconds grace, std::function<void()> on_stopped) {
  // The posted work shares ownership of `Impl`, so it may outlive the `HttpServer` object.
  auto self = impl_;
  {
    std::lock_guard lock(self->mu);
    if (self->stopping) return;
    // Set together with `on_stopped` under one lock, so `maybe_stopped` cannot see a stopping
    // server whose callback is not there yet.
    self->stopping = true;
    self->on_stopped = std::move(on_stopped);
  }
  // The listener stops first, after handing over what it had already accepted; from here on every
  // request that arrives is answered that the gateway is stopping, and none is left unanswered.
  asio::post(self->acceptor.get_executor(), [self, grace] {
    // Has to precede the close, which would drop the connections still queued.
    self->take_queued_connections();
    beast::error_code ignored;
    self->acceptor.close(ignored);
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(self->mu);
      open.assign(self->connections.begin(), self->connections.end());
    }
    // A connection kept alive between requests is closed; one that has not sent its first request
    // yet is left to send it and be answered.
    for (auto& c : open) {
      asio::post(c->stream.get_executor(), [c] {
        // Tested on the connection's own executor, where both flags are written, so no request can
        // begin between the test and the close.
        if (!c->busy && c->answered) close_socket(*c);
      });
    }
    self->grace_timer.expires_after(grace);
    self->grace_timer.async_wait([self](beast::error_code ec) {
      // A cancelled wait arrives with an error and is ignored; only a grace period that ran out
      // forces the stop.
      if (!ec) self->force_stop();
    });
    self->maybe_stopped();
  });
}

}  // namespace qv::gateway
