#pragma once
// The one way out to the network for a browser this tool launches. Chromium is started with its
// proxy pointed here and its bypass list emptied, so every connection it opens arrives either as a
// CONNECT (https, wss, and ws too: Chromium tunnels WebSockets) or as a plain proxied http request,
// WebSocket handshakes included, which request interception never sees.
//
// Each connection is judged by the interceptor's own policy (the lists in force, then the address
// rule) on the addresses this proxy resolved itself, and only those addresses are dialled: a name
// that answers one address when judged and another when connected reaches nothing new. A refused
// connection is answered 403 and recorded in the interceptor's blocked log.
//
// A browser reached over a DevTools endpoint keeps the flags it was started with and does not use
// this proxy.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.hpp"

namespace qv::tools::browser {

class Interceptor;

class PolicyProxy {
 public:
  // Listens on 127.0.0.1, on a port the system picks, serving on `executor`.
  static Result<std::shared_ptr<PolicyProxy>> start(boost::asio::any_io_executor executor,
                                                    std::shared_ptr<Interceptor> interceptor);
  ~PolicyProxy();

  uint16_t port() const;
  // Stops accepting and closes every connection under way. Safe from any thread.
  void stop();

  struct Impl;

 private:
  explicit PolicyProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::tools::browser
