#pragma once
// The on-demand GPU pod for voice: when configured, the provider is asked to start the pod when voice
// sessions begin and to stop it once none has been open for the idle stop time. The manager knows
// only the open-session count and the time of last use; the pod itself is not tracked.
//
// Configured by RUNPOD_API_KEY and VOICE_POD_ID (both required, not blank), VOICE_POD_IDLE_STOP_SECS
// (600 unless an unsigned decimal with an optional "+") and QUORVESSAN_WORLD_RUNPOD_API_URL (the
// provider's REST base; its published one by default).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async_rwlock.hpp"
#include "common/result.hpp"

namespace qv {
class HttpClient;
}

namespace qv::gateway::voice {

struct PodSettings {
  std::string api_key;  // a secret: never logged
  std::string pod_id;
  std::chrono::seconds idle_stop{600};
  std::string api_base;
};

// 600 s unless `text` is an unsigned decimal integer with an optional leading "+" and nothing else.
std::chrono::seconds parse_idle_stop(const std::optional<std::string>& text);
// The settings from the environment, or none when the key or the pod id is missing or blank.
std::optional<PodSettings> pod_settings_from_env();

class VoicePodManager : public std::enable_shared_from_this<VoicePodManager> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Every provider call runs on `executor`; `now` is the monotonic clock (the real one when empty).
  VoicePodManager(PodSettings settings, boost::asio::any_io_executor executor, Clock now = {});
  ~VoicePodManager();

  // The manager of the environment's settings with its reaper running, or none when not configured.
  static std::shared_ptr<VoicePodManager> from_env(boost::asio::any_io_executor executor);

  // A session opened: counts it and asks the provider to start the pod in the background, every
  // time (the pod is not tracked, so only the provider knows whether it runs). A start asked while
  // an idle stop is under way is sent once the stop has been answered, so the provider never sees
  // the start before the stop. Returns at once.
  void on_session_start();
  // A session closed: records the time of last use, then uncounts it (never below zero). Recording
  // first means the reaper can never see the count at zero with an older time.
  void on_session_end();

  // POST <base>/v1/pods/<pod id>/<action> with the key as bearer; 30 s in all. A transport failure
  // gives the client's error, a status outside 2xx the text "<action> → <code> <reason>".
  boost::asio::awaitable<Status> pod_action(std::string action);

  // One reaper pass: with no open session, no start under way, the idle stop time passed since last
  // use and the pod not known to be stopped already, asks for a stop; a successful stop restarts the
  // idle time and marks the pod stopped unless a session opened meanwhile, a failed one is tried
  // again next pass. A new manager does not know the pod's state, so its first idle pass stops a pod
  // left running before a restart.
  boost::asio::awaitable<void> reap_once();
  // Runs reap_once every 60 s, the first at once, for the life of the process.
  void start_reaper();

  unsigned active() const { return active_.load(); }
  const PodSettings& settings() const { return settings_; }

 private:
  static boost::asio::awaitable<void> start_pod(std::shared_ptr<VoicePodManager> self);

  PodSettings settings_;
  boost::asio::any_io_executor executor_;
  Clock now_;
  std::shared_ptr<HttpClient> http_;
  std::atomic<unsigned> active_{0};
  // Starts share it, a stop holds it alone: a stop waits for the starts under way, a start for the
  // stop under way.
  AsyncRwLock calls_;
  mutable std::mutex mu_;  // guards the four below; never held across a suspension
  std::chrono::steady_clock::time_point last_activity_;
  uint64_t sessions_opened_ = 0;  // how many sessions ever opened: a stop sees whether one came
  unsigned starts_pending_ = 0;
  bool known_stopped_ = false;
};

// The process-wide manager: built from the environment at the first call (later changes of the
// environment are not seen); null when voice runs without a pod.
std::shared_ptr<VoicePodManager> voice_pod_global(boost::asio::any_io_executor executor);

// Tells the manager a session started, and that it ended when the guard goes, on every path.
class PodSessionGuard {
 public:
  explicit PodSessionGuard(std::shared_ptr<VoicePodManager> manager);
  ~PodSessionGuard();
  PodSessionGuard(const PodSessionGuard&) = delete;
  PodSessionGuard& operator=(const PodSessionGuard&) = delete;

 private:
  std::shared_ptr<VoicePodManager> manager_;
};

}  // namespace qv::gateway::voice
