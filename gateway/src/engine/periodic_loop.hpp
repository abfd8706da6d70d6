#pragma once
// The engine's background loops share one shape: a tick at once, then one per period, on a strand
// of their own, until stopped. Only what to do about ticks missed during a long tick differs.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/tick_schedule.hpp"

namespace qv::gateway {

class PeriodicLoop {
 public:
  using Tick = std::function<boost::asio::awaitable<void>()>;

  // While one of these lives (in any thread), a loop that starts keeps its first tick until none
  // does. A gateway's start holds its loops' first ticks until its port serves: each is a walk of the
  // whole home, and beside the end of the loading they only made the port open later.
  class FirstTicksHeld {
   public:
    FirstTicksHeld();
    ~FirstTicksHeld();
    FirstTicksHeld(const FirstTicksHeld&) = delete;
    FirstTicksHeld& operator=(const FirstTicksHeld&) = delete;
    // Lets go now rather than at the end of this object's life.
    void release();

   private:
    bool held_ = true;
  };

  // Runs `tick` at once (posted: the caller goes on before it; held while a `FirstTicksHeld` lives)
  // and then every `period` on a strand of `executor`. Ticks never overlap. The loop holds `tick`
  // (and what it captures) until it ends.
  static std::shared_ptr<PeriodicLoop> start(const boost::asio::any_io_executor& executor,
                                             std::chrono::milliseconds period, MissedTicks missed, Tick tick);

  // Ends the loop at its next suspension point (a tick under way is abandoned there).
  void stop();

  struct State;

 private:
  // The running loop owns its state (its strand among it); this handle only reaches it while the loop
  // runs, so that the handle may outlive the executor's context.
  std::weak_ptr<State> state_;
};

}  // namespace qv::gateway
