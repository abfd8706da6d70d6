#include "gateway/src/engine/periodic_loop.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

struct PeriodicLoop::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand, where the loop runs: the signal is not thread-safe.
  asio::cancellation_signal cancel;
};

namespace {

const std::shared_ptr<spdlog::logger>& periodic_log() {
  static const auto logger = qv::logger("quorvessan_world::engine");
  return logger;
}

// The loops waiting for their first tick while it is held: each waits on a timer of its own, made on
// its strand, which alone touches it; letting go cancels each wait there.
struct Holds {
  std::mutex mutex;
  size_t count = 0;
  std::vector<std::weak_ptr<asio::steady_timer>> waiting;
};

Holds& holds() {
  static Holds h;
  return h;
}

// A timer to wait on until the first tick is let go, or none while nothing holds it.
std::shared_ptr<asio::steady_timer> hold_if_held(const asio::any_io_executor& strand) {
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  if (h.count == 0) return nullptr;
  auto timer = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  h.waiting.push_back(timer);
  return timer;
}

asio::awaitable<void> loop(std::chrono::milliseconds period, MissedTicks missed, PeriodicLoop::Tick tick) {
  // The first tick is posted, never run inside `start`: a start of the gateway starts several loops,
  // and each first tick of a large home's walks would otherwise hold up the next loop and the port.
  const auto strand = co_await asio::this_coro::executor;
  co_await asio::post(strand, asio::use_awaitable);
  if (auto held = hold_if_held(strand)) {
    // Let go, the wait ends as cancelled; a loop stopped meanwhile ends at its next wait instead.
    co_await held->async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
  }
  asio::steady_timer timer(strand);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (true) {
    try {
      co_await tick();
    } catch (const boost::system::system_error& e) {
      // A cancelled loop ends here; any other failure of one tick leaves the next one to run.
      if (e.code() == asio::error::operation_aborted) throw;
      periodic_log()->error("loop tick failed error={}", e.what());
    } catch (const std::exception& e) {
      periodic_log()->error("loop tick failed error={}", e.what());
    }
    next = next_tick_due(start, next, period, std::chrono::steady_clock::now(), missed);
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::shared_ptr<PeriodicLoop> PeriodicLoop::start(const asio::any_io_executor& executor,
                                                  std::chrono::milliseconds period, MissedTicks missed,
                                                  Tick tick) {
  auto handle = std::make_shared<PeriodicLoop>();
  auto state = std::make_shared<State>(executor);
  handle->state_ = state;
  // The coroutine keeps the state (and so the signal its slot belongs to) alive while it runs.
  asio::co_spawn(
      state->strand,
      [state, period, missed, tick = std::move(tick)]() mutable -> asio::awaitable<void> {
        co_await loop(period, missed, std::move(tick));
      },
      asio::bind_cancellation_slot(state->cancel.slot(), asio::detached));
  return handle;
}

PeriodicLoop::FirstTicksHeld::FirstTicksHeld() {
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  ++h.count;
}

PeriodicLoop::FirstTicksHeld::~FirstTicksHeld() {
  release();
}

void PeriodicLoop::FirstTicksHeld::release() {
  if (!held_) return;
  held_ = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waiting;
  {
    Holds& h = holds();
    std::lock_guard lock(h.mutex);
    if (--h.count > 0) return;
    waiting.swap(h.waiting);
  }
  for (const auto& waiter : waiting) {
    if (auto timer = waiter.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

void PeriodicLoop::stop() {
  auto state = state_.lock();
  if (!state) return;
  asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
}

}  // namespace qv::gateway
