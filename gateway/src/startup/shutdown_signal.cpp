/*
 * Turns two one-off events, a process signal and the end of the server's open requests, into
 * things a coroutine can await. Each class shares its state with the code that reports the event,
 * so a report arriving after the object has gone still finds its channel. The channels keep one
 * message, so an event that comes before the wait is not lost.
 */
#include "gateway/src/startup/shutdown_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "gateway/src/server/http_server.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

}  // namespace

struct ShutdownSignal::State {
  // Room for one message lets the send succeed while nobody is receiving yet.
  State(asio::io_context& io) : received(io, 1) {}
  std::stop_source stop;
  SignalChannel received;
};

namespace {

// Takes the state by shared pointer but the signal set by reference: the set must outlive this
// coroutine.
asio::awaitable<void> watch_signals(asio::signal_set& signals, std::shared_ptr<ShutdownSignal::State> state) {
  auto [ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // Requested before the send, and also when the wait ended in an error, so holders of the token
  // stop either way.
  state->stop.request_stop();
  state->received.try_send(ec, signal_number);
}

}  // namespace

ShutdownSignal::ShutdownSignal(asio::io_context& io, asio::signal_set& signals)
    : state_(std::make_shared<State>(io)) {
  asio::co_spawn(asio::make_strand(io), watch_signals(signals, state_), asio::detached);
}

ShutdownSignal::~ShutdownSignal() = default;

std::stop_token ShutdownSignal::stop_token() const {
  return state_->stop.get_token();
}

// Takes the single message out of the channel; a second call would find nothing to receive.
asio::awaitable<int> ShutdownSignal::wait() {
  auto [ec, signal_number] = co_await state_->received.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    qv::logger("quorvessan_world::startup")->warn("Failed to listen for shutdown signals: {}", ec.message());
    co_return 0;
  }
  co_return signal_number;
}

struct RequestDrain::State {
  explicit State(asio::io_context& io) : drained(io, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> drained;
};

RequestDrain::RequestDrain(asio::io_context& io, HttpServer& http, std::chrono::milliseconds drain)
    : state_(std::make_shared<State>(io)) {
  // The server may end after this object (a stop that failed half way): it holds the channel, not us.
  http.shutdown(drain, [state = state_] { state->drained.try_send(boost::system::error_code{}); });
}

RequestDrain::~RequestDrain() = default;

// The received error code is dropped: the return itself is the news.
asio::awaitable<void> RequestDrain::wait() {
  co_await state_->drained.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qv::gateway
