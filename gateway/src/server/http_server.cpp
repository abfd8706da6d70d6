#include "gateway/src/server/http_server.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gateway/src/server/http_write.hpp"
#include "gateway/src/server/server_log.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// After a refused oversized body the client may still be sending; reading (and dropping) a bounded
// amount of it before closing lets the client receive the 413 instead of a connection reset.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kDrainTime = 2s;

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool busy = false;  // a request is being read or answered; touched only on the connection's strand
};

void close_socket(Connection& c) {
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

Request to_request(http::request<http::string_body>&& msg) {
  Request r;
  auto method = msg.method_string();
  r.method.assign(method.data(), method.size());
  std::string_view target(msg.target().data(), msg.target().size());
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = target.substr(q + 1);
  for (const auto& f : msg) {
    auto name = f.name_string();
    auto value = f.value();
    r.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  r.body = std::move(msg.body());
  return r;
}

Response payload_too_large() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

asio::awaitable<Response> answer(const Router& router, Request& request) {
  try {
    co_return co_await router.dispatch(request);
  } catch (const std::exception& e) {
    server_log()->error("server: request failed: {} {}: {}", request.method, request.path, e.what());
  } catch (...) {
    server_log()->error("server: request failed: {} {}", request.method, request.path);
  }
  co_return status_response(500);
}

asio::awaitable<void> drain_input(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < kDrainLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    total += n;
  }
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    server_log()->error("server: connection task failed: {}", ex.what());
  } catch (...) {
    server_log()->error("server: connection task failed");
  }
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, ServerLimits limits)
      : io(io), acceptor(asio::make_strand(io)), grace_timer(acceptor.get_executor()), limits(limits) {}

  asio::io_context& io;
  tcp::acceptor acceptor;  // on its own strand, with the grace timer
  asio::steady_timer grace_timer;
  ServerLimits limits;
  std::shared_ptr<const Router> router;
  tcp::endpoint local;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the members below
  std::unordered_set<std::shared_ptr<Connection>> connections;
  bool accepting = false;
  std::function<void()> on_stopped;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn);
  void connection_ended(const std::shared_ptr<Connection>& conn);
  void maybe_stopped();
  void force_stop();
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (true) {
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) {
      if (stopping || !acceptor.is_open()) break;
      // Typically out of file descriptors: pause briefly instead of spinning.
      server_log()->warn("server: accept failed: {}; retrying", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mu);
      if (stopping) {
        close_socket(*conn);
        break;
      }
      connections.insert(conn);
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, serve_connection(conn), [self, conn](std::exception_ptr e) {
      log_task_failure(e);
      if (e) {
        close_socket(*conn);
        self->connection_ended(conn);
      }
    });
  }
  {
    std::lock_guard lock(mu);
    accepting = false;
  }
  maybe_stopped();
}

asio::awaitable<void> HttpServer::Impl::serve_connection(std::shared_ptr<Connection> conn) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.body_limit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    // The parser refuses a declared Content-Length above the limit while reading the header.
    if (ec && ec != http::error::body_limit) {
      if (is_parse_error(ec)) co_await write_response(stream, status_response(400), 11, false, false);
      break;
    }
    conn->busy = true;
    const auto& head = parser.get();
    const bool is_head = head.method() == http::verb::head;
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    bool drain = false;
    Response response;
    if (ec == http::error::body_limit) {
      response = payload_too_large();
      drain = true;
    } else {
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        if (co_await write_continue(stream, version)) break;
      }
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (rec == http::error::body_limit) {
        response = payload_too_large();
        drain = true;
      } else if (rec) {
        if (is_parse_error(rec)) co_await write_response(stream, status_response(400), version, false, false);
        break;
      } else {
        Request request = to_request(parser.release());
        beast::error_code pec;
        const auto peer = stream.socket().remote_endpoint(pec);
        if (!pec) request.peer_address = peer.address().to_string();
        response = co_await answer(*router, request);
      }
    }
    if (drain || stopping) keep_alive = false;
    auto wec = co_await write_response(stream, std::move(response), version, keep_alive, is_head);
    if (wec) break;
    if (drain) co_await drain_input(stream);
    if (!keep_alive) break;
    conn->busy = false;
    // shutdown() leaves busy connections alone, so one that was busy then must notice by itself.
    if (stopping) break;
  }
  close_socket(*conn);
  connection_ended(conn);
}

void HttpServer::Impl::connection_ended(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(mu);
    connections.erase(conn);
  }
  maybe_stopped();
}

void HttpServer::Impl::maybe_stopped() {
  std::function<void()> done;
  {
    std::lock_guard lock(mu);
    if (!stopping || accepting || !connections.empty() || !on_stopped) return;
    done = std::move(on_stopped);
    on_stopped = nullptr;
  }
  asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->grace_timer.cancel(); });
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
  for (auto& c : open) asio::post(c->stream.get_executor(), [c] { close_socket(*c); });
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
  auto step = [&](const char* what) {
    return fail(Error(ec.message()).context(fmt::format("failed to {} the listener on {}", what, where)));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return step("open");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return step("configure");
  acceptor.bind(endpoint, ec);
  if (ec) return step("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return step("start");
  impl->local = acceptor.local_endpoint(ec);
  if (ec) return step("inspect");
  server_log()->info("listening on {}:{}", impl->local.address().to_string(), impl->local.port());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
  return impl_->local.port();
}

std::string HttpServer::address() const {
  return impl_->local.address().to_string();
}

void HttpServer::serve(std::shared_ptr<const Router> router) {
  impl_->router = std::move(router);
  {
    std::lock_guard lock(impl_->mu);
    impl_->accepting = true;
  }
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), log_task_failure);
}

void HttpServer::shutdown(std::chrono::milliseconds grace, std::function<void()> on_stopped) {
  auto self = impl_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(self->mu);
    if (self->stopping) return;
    self->stopping = true;
    self->on_stopped = std::move(on_stopped);
    open.assign(self->connections.begin(), self->connections.end());
  }
  asio::post(self->acceptor.get_executor(), [self, grace] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
    self->grace_timer.expires_after(grace);
    self->grace_timer.async_wait([self](beast::error_code ec) {
      if (!ec) self->force_stop();
    });
  });
  for (auto& c : open) {
    asio::post(c->stream.get_executor(), [c] {
      if (!c->busy) close_socket(*c);
    });
  }
  self->maybe_stopped();
}

}  // namespace qv::gateway
