#pragma once
// Keeping the machine awake while work is in flight. A holder program keeps an inhibitor lock for as
// long as it lives (on Linux `systemd-inhibit --what=idle:sleep … tail --pid=<gateway> -f /dev/null`,
// which also ends with the gateway, even after a crash); a loop looks at the world once a period and
// starts or ends the holder. Children run through the process helper: ended as a group and reaped.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"

namespace qv::gateway {

class ControlState;

struct WakeReasons {
  size_t running_external_runs = 0;     // external runs whose status is exactly "running"
  size_t recent_pending_approvals = 0;  // pending, created (RFC 3339) strictly after now - 3600 s
  size_t waiting_executable_tasks = 0;  // queued, no human approval needed, metadata "executable" true/"true"

  bool any() const { return running_external_runs + recent_pending_approvals + waiting_executable_tasks > 0; }
};

// The three counts, each collection read under its own lock, one after another.
WakeReasons wake_reasons(const ControlState& world, Timestamp now);

// The holder's argument vector, program first: QUORVESSAN_WORLD_WAKE_COMMAND split at white space
// when set and not blank, else the systemd-inhibit command above; "{pid}" in any word becomes
// `gateway_pid`.
std::vector<std::string> wake_holder_command(int gateway_pid);

// The held-or-not state of the assertion. Use it from one coroutine (or strand) at a time.
class PowerAssertion {
 public:
  PowerAssertion(boost::asio::any_io_executor executor, std::vector<std::string> command);
  // Ends a holder still running (killed and reaped by the process helper).
  ~PowerAssertion();
  PowerAssertion(const PowerAssertion&) = delete;
  PowerAssertion& operator=(const PowerAssertion&) = delete;

  // Brings the assertion to `wanted`: starts the holder ("power: holding the machine awake (work in
  // flight)"), or ends it with `stop`. A holder that cannot be started, or that ended by itself (no
  // logind, say), logs "power: caffeinate unavailable" and the next call tries again.
  boost::asio::awaitable<void> apply(bool wanted);
  // Ends the holder and waits until it has been reaped; "power: released the wake assertion (idle)".
  boost::asio::awaitable<void> stop();
  // A holder was started and has not been ended by `stop`.
  bool held() const;
  // The holder's process id while held; -1 otherwise.
  int holder_pid() const;

  struct Holder;

 private:
  boost::asio::any_io_executor executor_;
  std::vector<std::string> command_;
  std::shared_ptr<Holder> holder_;
};

// The loop: a tick at once and then every `period` (at least 15 s) on a strand of `executor`.
class WakeLoop {
 public:
  static std::shared_ptr<WakeLoop> start(const boost::asio::any_io_executor& executor,
                                         std::shared_ptr<ControlState> world, std::chrono::seconds period,
                                         std::vector<std::string> command);
  // Ends the loop and releases the assertion; returns once the holder has been reaped.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::gateway
