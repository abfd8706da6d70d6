#pragma once
// The heartbeat ticker (every 30 s) and the reminder ticker (every 20 s), built once at start-up
// around the assembled state and stopped at shutdown.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/src/heartbeat/director_runner.hpp"
#include "gateway/src/heartbeat/heartbeat_dispatcher.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

class DirectorStore;

class PeriodicLoop;
class LlmAdapterFactory;

// Directors from the director store; a read that fails finds none.
DirectorLookup store_director_lookup(std::shared_ptr<DirectorStore> store);
// Directors read from the world when no director store could be set up: each agent group is an
// active director whose id, slug and group are the group's id.
DirectorLookup world_director_lookup(std::shared_ptr<ControlState> world);

class HeartbeatLoops {
 public:
  static constexpr uint64_t kHeartbeatPeriodSecs = 30;
  static constexpr uint64_t kReminderPeriodSecs = 20;

  // Starts both loops on `executor` when the state has a world and its services (a heartbeat store
  // for the heartbeat ticker); returns null when there is nothing to tick.
  static std::shared_ptr<HeartbeatLoops> start(const ServerState& state,
                                               std::shared_ptr<const LlmAdapterFactory> adapters,
                                               DirectorKeyResolver resolve_key,
                                               const boost::asio::any_io_executor& executor);

  // Ends both loops at their next suspension point.
  void stop();

 private:
  std::shared_ptr<PeriodicLoop> heartbeats_;
  std::shared_ptr<PeriodicLoop> reminders_;
};

}  // namespace qv::gateway
