#pragma once
// The HTTP server's shared state, between the file that starts and stops it and the file that accepts
// and sweeps its connections. Only the server's files include this.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "gateway/src/server/http_connection.hpp"
#include "gateway/src/server/http_server.hpp"

namespace qv::gateway {

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(boost::asio::io_context& io, ServerLimits limits)
      : io(io),
        acceptor(boost::asio::make_strand(io)),
        grace_timer(acceptor.get_executor()),
        sweep_timer(acceptor.get_executor()),
        limits(limits) {}

  boost::asio::io_context& io;
  boost::asio::ip::tcp::acceptor acceptor;  // on its own strand, with the grace timer
  boost::asio::steady_timer grace_timer;
  boost::asio::steady_timer sweep_timer;
  ServerLimits limits;
  std::shared_ptr<const Router> router;
  boost::asio::ip::tcp::endpoint local;
  std::atomic<bool> stopping{false};
  bool listening = false;  // set once, by listen() on the thread that starts the server

  std::mutex mu;  // guards the members below
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::size_t evicting = 0;  // connections told to close that have not ended yet
  bool accepting = false;
  std::function<void()> on_stopped;

  bool at_cap = false;  // guarded by mu; the cap is logged once each time it is reached

  // Touched only on the acceptor's strand.
  bool accept_failing = false;  // logged once until accepting works again
  bool swept_out = false;

  boost::asio::awaitable<void> accept_loop();
  // Closes, every fraction of the shortest time-out, the connections whose deadline has passed.
  boost::asio::awaitable<void> sweep_loop();
  void stop_sweeping();
  // Serves a connection just accepted, or closes it when admit refuses it.
  void start_connection(boost::asio::ip::tcp::socket socket);
  // Accepts, without waiting, every connection the listener's queue holds, and serves each: closing
  // the listener would reset them, though the system accepted them on the gateway's behalf.
  void take_queued_connections();
  // Takes a new connection in, closing the longest idle one when the cap is reached; false when the
  // connection must be refused (the cap is reached and every connection is busy). A stopping server
  // still takes in what it accepted: its requests are answered that the gateway is stopping.
  bool admit(const std::shared_ptr<Connection>& conn);
  void evict(const std::shared_ptr<Connection>& conn);
  boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn);
  void connection_ended(const std::shared_ptr<Connection>& conn);
  void maybe_stopped();
  void force_stop();

  // Logs what ended a task spawned on the io_context with an exception.
  static void log_task_failure(std::exception_ptr e);
};

}  // namespace qv::gateway
