#pragma once
// Makes heartbeats fire on their own: every pass lists the due beats, claims each under a lease,
// moves its schedule on (or disables a beat with no valid schedule) and hands it to the dispatcher
// on a task of its own, so a slow director run never holds up the next pass.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/state/heartbeat.hpp"

namespace qv::gateway {

class HeartbeatStore;

// Fires one claimed beat. Completes when the beat's work is done and reports nothing back.
class HeartbeatDispatcher {
 public:
  virtual ~HeartbeatDispatcher() = default;
  // `beat` is the beat as it was listed, before this fire moved its schedule on.
  virtual boost::asio::awaitable<void> dispatch(Heartbeat beat) = 0;
};

class HeartbeatTicker {
 public:
  static constexpr std::chrono::seconds kLease{600};
  // A dispatch still running this long after its claim is abandoned, before its lease runs out and
  // another pass could claim the beat again.
  static constexpr std::chrono::seconds kDispatchLimit{540};

  // `period_secs` 0 counts as 1. Dispatches run on `dispatch_executor` when given, else on the
  // executor of the pass that started them, each for at most `dispatch_limit`.
  HeartbeatTicker(std::shared_ptr<HeartbeatStore> store, std::shared_ptr<HeartbeatDispatcher> dispatcher,
                  uint64_t period_secs, std::shared_ptr<Clock> clock = system_clock(),
                  std::optional<boost::asio::any_io_executor> dispatch_executor = std::nullopt,
                  std::chrono::milliseconds dispatch_limit = kDispatchLimit);

  // One pass, with the clock read once for listing, the lease and every time written. Fails with the
  // first store error that ended it; beats not yet handled then stay due for the next pass.
  boost::asio::awaitable<Status> run_one_tick();

  std::chrono::seconds period() const { return period_; }
  // Beats picked by a pass whose handling has not ended (their dispatch included).
  std::size_t in_flight() const;

 private:
  struct Shared {
    Guarded<std::set<std::string>> in_flight;
  };
  void release(const std::string& id) const;

  std::shared_ptr<HeartbeatStore> store_;
  std::shared_ptr<HeartbeatDispatcher> dispatcher_;
  std::chrono::seconds period_;
  std::shared_ptr<Clock> clock_;
  std::optional<boost::asio::any_io_executor> dispatch_executor_;
  std::chrono::milliseconds dispatch_limit_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qv::gateway
