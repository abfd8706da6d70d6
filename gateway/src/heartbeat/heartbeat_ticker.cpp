#include "gateway/src/heartbeat/heartbeat_ticker.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
                                      std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const std::string id = beat.id;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto work = dispatcher->dispatch(std::move(beat));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(work) || std::move(expiry));
  if (outcome.index() == 1) {
    tick_log()->warn("heartbeat dispatch timed out; abandoned heartbeat_id={} limit_ms={}", id,
                     limit.count());
  }
}

}  // namespace

HeartbeatTicker::HeartbeatTicker(std::shared_ptr<HeartbeatStore> store,
                                 std::shared_ptr<HeartbeatDispatcher> dispatcher, uint64_t period_secs,
                                 std::shared_ptr<Clock> clock,
                                 std::optional<asio::any_io_executor> dispatch_executor,
                                 std::chrono::milliseconds dispatch_limit)
    : store_(std::move(store)),
      dispatcher_(std::move(dispatcher)),
      period_(std::chrono::seconds(period_secs == 0 ? 1 : period_secs)),
      clock_(std::move(clock)),
      dispatch_executor_(std::move(dispatch_executor)),
      dispatch_limit_(dispatch_limit) {}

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

  // Not a co_await inside `? :`: g++ 12 miscompiles that.
  auto executor = co_await asio::this_coro::executor;
  if (dispatch_executor_) executor = *dispatch_executor_;
  auto release_all = [&](const std::vector<Heartbeat>& beats) {
    for (const auto& b : beats) release(b.id);
  };

  // The whole pass's claims and fires go to the store at once (one commit where the store can):
  // only the firing columns are written, so a pause or an edit made since the listing holds.
  const Timestamp lease_end = now + kLease;
  std::vector<HeartbeatClaim> claims;
  claims.reserve(picked.size());
  for (const auto& beat : picked) {
    claims.push_back(
        HeartbeatClaim{beat, new_uuid(), lease_end, now, heartbeat_store::next_fire_at(beat, now)});
  }
  auto fired = co_await store_->fire_all(claims);
  if (!fired) {
    // Nothing is dispatched; whatever the store holds (at worst a lease) lets a later pass fire them.
    tick_log()->warn(
        "heartbeat tick: failed to persist next_fire_at; will refire next tick beats={} error={}",
        picked.size(), fired.error().joined());
    release_all(picked);
    co_return fail(std::move(fired.error()));
  }

  std::vector<Heartbeat> claimed;
  for (size_t i = 0; i < picked.size(); ++i) {
    if (i >= fired->size() || !(*fired)[i]) {
      release(picked[i].id);  // another claimer won, or the beat changed since it was listed
      continue;
    }
    if (!claims[i].next_fire_at) {
      tick_log()->warn("disabling heartbeat with no valid schedule heartbeat_id={}", picked[i].id);
      release(picked[i].id);
      continue;
    }
    claimed.push_back(std::move(picked[i]));
  }

  for (size_t i = 0; i < claimed.size(); ++i) {
    auto shared = shared_;
    // Each dispatch on a strand of its own: the time limit's race, and the races and joins inside a
    // director run, are Asio parallel groups, which touch their caller's cancellation slot from
    // whichever thread runs them. On the bare multi-threaded executor a branch that finishes on
    // another thread while the group is still being started corrupts that slot.
    asio::co_spawn(
        asio::make_strand(executor),
        [dispatcher = dispatcher_, beat = claimed[i], shared,
         limit = dispatch_limit_]() -> asio::awaitable<void> {
          co_await dispatch_within(dispatcher, beat, limit);
          shared->in_flight.write([&](auto& ids) { ids.erase(beat.id); });
        },
        [shared, id = claimed[i].id](std::exception_ptr e) {
          if (!e) return;
          shared->in_flight.write([&](auto& ids) { ids.erase(id); });
          tick_log()->warn("heartbeat dispatch failed heartbeat_id={}", id);
        });
  }
  co_return Status{};
}

}  // namespace qv::gateway
