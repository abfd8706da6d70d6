#include "gateway/src/server/http_server.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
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

// After a refused or unread body the client may still be sending; reading (and dropping) a bounded
// amount of it before closing lets the client receive the answer instead of a connection reset.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kDrainTime = 2s;
// Out of descriptors, accepting again at once would only fail again.
constexpr auto kAcceptPause = 100ms;
// Room in the read buffer beyond the header limit, so the parser reports the limit before the buffer
// is full; bodies stream through the buffer, so it never needs more.
constexpr std::size_t kReadSlack = 4 * 1024;

using SteadyClock = std::chrono::steady_clock;
using Parser = http::request_parser<http::string_body>;

constexpr SteadyClock::rep kNoDeadline = std::numeric_limits<SteadyClock::rep>::max();

struct Connection {
  Connection(tcp::socket s, bool loopback) : stream(std::move(s)), loopback(loopback) {}
  beast::tcp_stream stream;
  const bool loopback;
  // When the current read or write must have finished; the server's sweep closes the connection
  // after that. One shared sweep instead of a timer per operation keeps time-outs off the request
  // path.
  std::atomic<SteadyClock::rep> deadline{kNoDeadline};
  void expire_in(std::chrono::milliseconds d) {
    deadline.store((SteadyClock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void no_deadline() { deadline.store(kNoDeadline, std::memory_order_relaxed); }
  // Written on the connection's strand, read by the acceptor when it picks a connection to close.
  std::atomic<bool> busy{false};  // from a request's header to the end of its answer
  std::atomic<SteadyClock::rep> idle_since{SteadyClock::now().time_since_epoch().count()};
  bool evicted = false;  // guarded by HttpServer::Impl::mu
};

void close_socket(Connection& c) {
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().is_loopback();
  return a.is_loopback();
}

// The request without its body.
Request request_head(const http::request<http::string_body>& msg) {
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
  return r;
}

Response payload_too_large() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Whether an unfinished request line holds a target over the limit: the target runs from the line's
// first space to the next one (or to the end of what arrived).
bool target_over_limit(const beast::flat_buffer& buffer, std::size_t target_limit) {
  std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
  seen = seen.substr(0, seen.find("\r\n"));
  const auto begin = seen.find(' ');
  if (begin == std::string_view::npos) return seen.size() > target_limit;
  const auto end = seen.find(' ', begin + 1);
  const auto length = (end == std::string_view::npos ? seen.size() : end) - begin - 1;
  return length > target_limit;
}

// What became of a request's body; the connection's fate after the answer follows from it.
enum class BodyState {
  Unread,     // no handler asked for it: it is still on the wire
  Read,       // read whole (or there was none)
  TooLarge,   // refused with 413 part-way
  Malformed,  // refused with 400
  Lost,       // the connection failed or timed out while reading it
};

class WireBody final : public BodySource {
 public:
  WireBody(Connection& conn, beast::flat_buffer& buffer, Parser& parser, const ServerLimits& limits)
      : conn_(conn), stream_(conn.stream), buffer_(buffer), parser_(parser), limits_(limits) {}

  asio::awaitable<std::optional<Response>> read(Request& request) override {
    if (state_ != BodyState::Unread) co_return status_response(500);
    const auto& head = parser_.get();
    // Only now that the route has admitted the caller is the client told to go on sending.
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      conn_.expire_in(limits_.body_timeout);
      if (co_await write_continue(stream_, head.version())) {
        state_ = BodyState::Lost;
        co_return status_response(400);
      }
    }
    conn_.expire_in(limits_.body_timeout);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
    conn_.no_deadline();
    if (ec == http::error::body_limit) {
      state_ = BodyState::TooLarge;
      co_return payload_too_large();
    }
    if (ec) {
      state_ = is_parse_error(ec) ? BodyState::Malformed : BodyState::Lost;
      co_return text_response(400, fmt::format("Failed to read the request body: {}", ec.message()));
    }
    request.body = std::move(parser_.get().body());
    state_ = BodyState::Read;
    co_return std::nullopt;
  }

  BodyState state() const { return state_; }

 private:
  Connection& conn_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerLimits& limits_;
  BodyState state_ = BodyState::Unread;
};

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

// The answer to a request the frame refuses on its header alone, before any route sees it; the
// connection closes after it. None when the header is acceptable, or when reading it failed in a way
// that leaves nobody to answer.
std::optional<Response> refusal_of_head(const beast::error_code& ec, const Parser& parser,
                                        const beast::flat_buffer& buffer, const ServerLimits& limits) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // The parser knows the target once the request line is complete; before that, the line is what
    // is too long.
    const auto target = parser.get().target();
    const bool target_too_long = target.empty() ? target_over_limit(buffer, limits.target_limit)
                                                : target.size() > limits.target_limit;
    return target_too_long ? text_response(414, "Request target too long")
                           : text_response(431, "Request header fields too large");
  }
  // The parser refuses a declared Content-Length above the limit while reading the header.
  if (ec == http::error::body_limit) return payload_too_large();
  if (ec) {
    if (!is_parse_error(ec)) return std::nullopt;
    return text_response(400, fmt::format("Malformed request: {}", ec.message()));
  }
  const auto& head = parser.get();
  if (head.target().size() > limits.target_limit) return text_response(414, "Request target too long");
  // A body framed any other way than by a length or a final `chunked` cannot be delimited the way
  // every intermediary would: reading it as we guess would let its bytes pass as another request.
  if (head.count(http::field::transfer_encoding) != 0 &&
      (!parser.chunked() || head.count(http::field::content_length) != 0)) {
    return text_response(400, "Unsupported Transfer-Encoding");
  }
  return std::nullopt;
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
      : io(io),
        acceptor(asio::make_strand(io)),
        grace_timer(acceptor.get_executor()),
        sweep_timer(acceptor.get_executor()),
        limits(limits) {}

  asio::io_context& io;
  tcp::acceptor acceptor;  // on its own strand, with the grace timer
  asio::steady_timer grace_timer;
  asio::steady_timer sweep_timer;
  ServerLimits limits;
  std::shared_ptr<const Router> router;
  tcp::endpoint local;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the members below
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::size_t evicting = 0;  // connections told to close that have not ended yet
  bool accepting = false;
  std::function<void()> on_stopped;

  bool at_cap = false;  // guarded by mu; the cap is logged once each time it is reached

  // Touched only on the acceptor's strand.
  bool accept_failing = false;  // logged once until accepting works again
  bool swept_out = false;

  asio::awaitable<void> accept_loop();
  // Closes, every fraction of the shortest time-out, the connections whose deadline has passed.
  asio::awaitable<void> sweep_loop();
  void stop_sweeping();
  // Takes a new connection in, closing the longest idle one when the cap is reached; false when the
  // connection must be refused (the cap is reached and every connection is busy, or the server stops).
  bool admit(const std::shared_ptr<Connection>& conn);
  void evict(const std::shared_ptr<Connection>& conn);
  asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn);
  asio::awaitable<void> serve_requests(Connection& conn);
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
    beast::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    auto conn = std::make_shared<Connection>(std::move(socket), !pec && is_loopback(peer.address()));
    if (!admit(conn)) {
      close_socket(*conn);
      if (stopping) break;
      continue;
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, serve_connection(conn), log_task_failure);
  }
  {
    std::lock_guard lock(mu);
    accepting = false;
  }
  maybe_stopped();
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
    if (stopping) return false;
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
        server_log()->warn("server: {} connections open, the most allowed; closing the longest idle ones first",
                           cap);
      }
      at_cap = true;
    } else {
      at_cap = false;
    }
    if (!victim && at_cap) return false;
    connections.insert(conn);
  }
  if (victim) asio::post(victim->stream.get_executor(), [self = shared_from_this(), victim] { self->evict(victim); });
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
    co_await serve_requests(*conn);
  } catch (const std::exception& e) {
    server_log()->error("server: connection failed: {}", e.what());
  } catch (...) {
    server_log()->error("server: connection failed");
  }
  close_socket(*conn);
  connection_ended(conn);
}

asio::awaitable<void> HttpServer::Impl::serve_requests(Connection& conn) {
  auto& stream = conn.stream;
  beast::flat_buffer buffer(limits.header_limit + kReadSlack);
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // A kept-alive connection may idle this long; its next request then has the header time.
      conn.expire_in(limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSlack), use_tuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    conn.expire_in(limits.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (auto refusal = refusal_of_head(ec, parser, buffer, limits)) {
      conn.busy = true;
      conn.expire_in(limits.body_timeout);
      auto wec = co_await write_response(stream, std::move(*refusal), 11, false, false);
      if (!wec) co_await drain_input(stream);
      co_return;
    }
    if (ec) co_return;  // timed out, closed or reset: nobody to answer
    conn.busy = true;
    conn.no_deadline();  // a handler may take its time
    const auto& head = parser.get();
    const unsigned version = head.version();
    const bool is_head = head.method() == http::verb::head;
    bool keep_alive = head.keep_alive();
    Request request = request_head(head);
    beast::error_code pec;
    const auto peer = stream.socket().remote_endpoint(pec);
    if (!pec) request.peer_address = peer.address().to_string();
    std::shared_ptr<WireBody> body;
    if (!parser.is_done()) {
      body = std::make_shared<WireBody>(conn, buffer, parser, limits);
      request.unread_body = body;
    }
    Response response = co_await answer(*router, request);
    request.unread_body.reset();

    bool drain = false;
    switch (body ? body->state() : BodyState::Read) {
      case BodyState::Read:
        break;
      case BodyState::Unread:  // still on the wire: it must not be read as the next request
      case BodyState::TooLarge:
      case BodyState::Malformed:
        keep_alive = false;
        drain = true;
        break;
      case BodyState::Lost:
        co_return;
    }
    if (stopping) keep_alive = false;
    conn.expire_in(limits.body_timeout);
    auto wec = co_await write_response(stream, std::move(response), version, keep_alive, is_head);
    if (wec) co_return;
    if (drain) co_await drain_input(stream);
    if (!keep_alive) co_return;
    conn.idle_since = SteadyClock::now().time_since_epoch().count();
    conn.busy = false;
    // shutdown() leaves busy connections alone, so one that was busy then must notice by itself.
    if (stopping) co_return;
  }
}

void HttpServer::Impl::connection_ended(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(mu);
    if (conn->evicted) --evicting;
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
  stop_sweeping();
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
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->sweep_loop(), log_task_failure);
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
