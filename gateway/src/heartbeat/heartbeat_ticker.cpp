#include "gateway/src/heartbeat/heartbeat_ticker.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "gateway/src/store/heartbeat_schedule.hpp"
#include "gateway/src/store/heartbeat_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& tick_log() {
  static const auto log = qv::logger("quorvessan_world::heartbeat");
  return log;
}

// Runs one dispatch under the time limit; the id is released whatever happens.
asio::awaitable<void> dispatch_within(std::shared_ptr<HeartbeatDispatcher> dispatcher, Heartbeat beat,
                                      std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const std::string id = beat.id;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto work = dispatcher->dispatch(std::move(beat));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(work) || std::move(expiry));
  if (outcome.index() == 1) {
    tick_log()->warn("heartbeat dispatch timed out; abandoned heartbeat_id={} limit_secs={}", id, limit.count());
  }
}

}  // namespace

HeartbeatTicker::HeartbeatTicker(std::shared_ptr<HeartbeatStore> store, std::shared_ptr<HeartbeatDispatcher> dispatcher,
                                 uint64_t period_secs, std::shared_ptr<Clock> clock,
                                 std::optional<asio::any_io_executor> dispatch_executor)
    : store_(std::move(store)),
      dispatcher_(std::move(dispatcher)),
      period_(std::chrono::seconds(period_secs == 0 ? 1 : period_secs)),
      clock_(std::move(clock)),
      dispatch_executor_(std::move(dispatch_executor)) {}

std::size_t HeartbeatTicker::in_flight() const {
  return shared_->in_flight.read([](const auto& ids) { return ids.size(); });
}

void HeartbeatTicker::release(const std::string& id) const {
  shared_->in_flight.write([&](auto& ids) { ids.erase(id); });
}

asio::awaitable<Status> HeartbeatTicker::run_one_tick() {
  const Timestamp now = clock_->now();
  auto due = co_await store_->list_due(now);
  if (!due) co_return fail(std::move(due.error()));

  // A beat whose earlier dispatch still runs is left to a later pass.
  std::vector<Heartbeat> picked;
  shared_->in_flight.write([&](auto& ids) {
    for (auto& beat : *due) {
      if (ids.insert(beat.id).second) picked.push_back(std::move(beat));
    }
  });

  const auto executor = dispatch_executor_ ? *dispatch_executor_ : co_await asio::this_coro::executor;
  const Timestamp lease_end = now + kLease;
  for (size_t i = 0; i < picked.size(); ++i) {
    const Heartbeat& beat = picked[i];
    // A pass that ends early hands the beats it has not handled back to the next pass.
    auto release_rest = [&] {
      for (size_t j = i; j < picked.size(); ++j) release(picked[j].id);
    };
    std::string token = new_uuid();
    auto claimed = co_await store_->try_claim(beat, token, lease_end);
    if (!claimed) {
      release_rest();
      co_return fail(std::move(claimed.error()));
    }
    if (!*claimed) {
      release(beat.id);
      continue;
    }
    auto next = heartbeat_store::next_fire_at(beat, now);
    if (!next) {
      tick_log()->warn("disabling heartbeat with no valid schedule heartbeat_id={}", beat.id);
      auto disabled = co_await store_->disable_claimed(beat.id, token);
      if (!disabled) {
        release_rest();
        co_return fail(std::move(disabled.error()));
      }
      release(beat.id);
      continue;
    }
    // Only the firing columns are written, so a pause or an edit made since the listing holds.
    auto fired = co_await store_->record_fire(beat.id, token, now, *next);
    if (!fired || !*fired) {
      tick_log()->warn("heartbeat tick: failed to persist next_fire_at; will refire next tick heartbeat_id={} error={}",
                       beat.id, fired ? std::string("lease lost") : fired.error().joined());
      release(beat.id);
      continue;
    }
    auto shared = shared_;
    asio::co_spawn(
        executor,
        [dispatcher = dispatcher_, beat, shared]() -> asio::awaitable<void> {
          co_await dispatch_within(dispatcher, beat, kDispatchLimit);
          shared->in_flight.write([&](auto& ids) { ids.erase(beat.id); });
        },
        [shared, id = beat.id](std::exception_ptr e) {
          if (!e) return;
          shared->in_flight.write([&](auto& ids) { ids.erase(id); });
          tick_log()->warn("heartbeat dispatch failed heartbeat_id={}", id);
        });
  }
  co_return Status{};
}

}  // namespace qv::gateway
