#pragma once
// The mission engine: every minute, one unattended `claude` session (a beat) for each engine task
// that is due, run in the mission's project folder; the beat's status line decides whether the
// mission goes on, waits for its user or is done. All of the engine's state lives in the engine
// task's metadata, so a restart loses nothing but the beats in flight.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/engine/agent_sessions.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

class PeriodicLoop;

inline constexpr std::string_view kEngineTaskKind = "agent-session-beat";

// The engine's own text for a total cost: the shortest decimal that reads back as the same number,
// never in exponent form, without a fraction for a whole number ("0.75", "2").
std::string cost_text(double usd);

// Whether an engine task is due at `now`: an active "agent-session-beat" task, not paused, within
// its beat and cost budgets, whose next beat time is absent, unreadable or not after `now`.
bool engine_task_due(const Task& task, Timestamp now);

class MissionEngineTicker : public std::enable_shared_from_this<MissionEngineTicker> {
 public:
  static constexpr uint64_t kMinPeriodSecs = 5;
  static constexpr uint64_t kSessionIdleSecs = 1800;
  static constexpr uint32_t kWorkMinutes = 25;
  static constexpr int64_t kDefaultIntervalMinutes = 240;

  // Runs one beat session; tests hand in a stand-in. By default the real `claude` session runner.
  using SessionRunner = std::function<boost::asio::awaitable<SessionOutcome>(ControlState&, SessionRequest)>;

  // A period below kMinPeriodSecs becomes kMinPeriodSecs.
  static std::shared_ptr<MissionEngineTicker> create(std::shared_ptr<ControlState> world,
                                                     std::shared_ptr<const WorldServices> services,
                                                     uint64_t period_secs,
                                                     std::shared_ptr<const Clock> clock = system_clock(),
                                                     SessionRunner sessions = {});

  uint64_t period_secs() const { return period_secs_; }
  // Whose missions may beat here besides the operator's (`[host]`); set before `start`. Unset: the
  // operator's alone. Another workspace's beat is paused.
  void set_host_settings(config::HostSettings host) { host_ = std::move(host); }

  // Starts a beat for every due engine task whose beat is not already running; answers how many.
  // Each beat goes on as a detached job on the caller's executor.
  boost::asio::awaitable<size_t> run_one_tick(Timestamp now);

  // Ticks at once and then every period on `executor` until `stop`.
  void start(const boost::asio::any_io_executor& executor);
  void stop();

  // Sets metadata keys of the task to texts (metadata that is absent becomes an object; metadata that
  // is not an object is left alone). In memory only: the change is held from other readers until the
  // caller has written it (none: no such task, or nothing changed).
  std::optional<HeldChange<Task>> set_meta(
      const std::string& task_id, const std::vector<std::pair<std::string_view, std::string>>& entries);

 private:
  MissionEngineTicker(std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services,
                      uint64_t period_secs, std::shared_ptr<const Clock> clock, SessionRunner sessions);

  struct Beat;
  // Why a beat of the mission's entity may not run in `cwd`: the entity is gone, its workspace may
  // not run programs on this machine (the host rule), or `cwd` lies outside the entity's folders.
  // None when it may.
  std::optional<std::string> beat_refusal(const std::string& entity_id, const std::string& cwd) const;
  boost::asio::awaitable<void> run_beat(Beat beat);

  std::shared_ptr<ControlState> world_;
  std::shared_ptr<const WorldServices> services_;
  uint64_t period_secs_;
  std::shared_ptr<const Clock> clock_;
  SessionRunner sessions_;
  config::HostSettings host_;
  std::shared_ptr<PeriodicLoop> loop_;
};

}  // namespace qv::gateway
