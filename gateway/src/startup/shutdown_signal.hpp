#pragma once
// The first interrupt or terminate signal, kept until the gateway is ready to act on it, and the wait
// for open requests to drain. The channels behind them are costly to compile, so they live here once.

#include <chrono>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace qv::gateway {

class HttpServer;

class ShutdownSignal {
 public:
  // Starts watching `signals` on `io`; the first signal requests a stop of `stop_token()` at once and
  // is held for `wait`.
  ShutdownSignal(boost::asio::io_context& io, boost::asio::signal_set& signals);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  std::stop_token stop_token() const;
  // The signal's number once one has arrived (0 when listening for signals failed, which is logged).
  boost::asio::awaitable<int> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The end of the server's requests: made, it stops the server accepting at once (what then arrives on
// a connection already open is told the gateway is stopping); `wait` comes back once every open
// request has finished or `drain` has passed since it was made.
class RequestDrain {
 public:
  RequestDrain(boost::asio::io_context& io, HttpServer& http, std::chrono::milliseconds drain);
  ~RequestDrain();
  RequestDrain(const RequestDrain&) = delete;
  RequestDrain& operator=(const RequestDrain&) = delete;

  boost::asio::awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::gateway
