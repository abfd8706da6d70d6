#pragma once
// The gateway's HTTP/1.1 listener: accepts connections on the caller's io_context and answers every
// request through one Router. Keep-alive connections are served one request at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "gateway/src/server/router.hpp"

namespace boost::asio {
class io_context;
}

namespace qv::gateway {

struct ServerLimits {
  // A request body longer than this is answered 413 before any handler runs.
  std::size_t body_limit = 2 * 1024 * 1024;
  // The request line and header fields together (and a chunked body's trailer): 431 beyond.
  std::size_t header_limit = 16 * 1024;
  // The request target alone: 414 beyond.
  std::size_t target_limit = 8 * 1024;
  // From accepting (or from a kept-alive request's first byte) to the end of the header.
  std::chrono::milliseconds header_timeout{15'000};
  // Reading the whole body; also writing each answer.
  std::chrono::milliseconds body_timeout{60'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{75'000};
  // Open connections at once. A new one past the cap closes the oldest connection that is waiting
  // for a request, or is refused when none is; loopback clients may go `loopback_headroom` further.
  std::size_t max_connections = 512;
  std::size_t loopback_headroom = 32;
};

class HttpServer {
 public:
  // Binds `address`:`port` (port 0: the system picks one) without listening yet: the port is held,
  // and a client that connects before listen() is refused at once instead of waiting unanswered.
  // Fails when the address does not resolve or cannot be bound (for example when the port is taken).
  static Result<std::unique_ptr<HttpServer>> bind(boost::asio::io_context& io, const std::string& address,
                                                  std::uint16_t port, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;

  // Starts listening and logs "listening on {addr}:{port}" with the bound address. Connections
  // then wait in the queue until serve(). Later calls do nothing. Fails when the socket cannot
  // listen (another socket took the port meanwhile).
  Status listen();

  // Starts accepting connections (listening first when listen() was not called) and answering them
  // with `router`, on the threads that run the io_context. Call once.
  void serve(std::shared_ptr<const Router> router);

  // Stops accepting and closes idle connections; requests in flight are answered and their
  // connections then closed. `on_stopped` runs once, on an io_context thread, when every connection
  // has ended or `grace` has passed, whichever comes first. Safe to call from any thread; later calls
  // do nothing.
  void shutdown(std::chrono::milliseconds grace, std::function<void()> on_stopped);

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::gateway
