/*
 * Starts a rented pod when a voice session opens and stops it after a time without sessions. A
 * guard held by each session reports its opening and its end; an opening spawns a start request,
 * while a background loop checks once a period whether the pod has been idle long enough to stop.
 * Starts take the call lock shared and a stop takes it alone, so the two don't overlap. An atomic
 * counts the sessions, and a mutex, not held across waits, protects the idle time, pending starts
 * and stopped flag that the two sides share.
 */
#include "gateway/src/voice/voice_pod.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http_client.hpp"
#include "common/text.hpp"
#include "gateway/src/voice/voice_log.hpp"

namespace qv::gateway::voice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kDefaultApiBase = "https://rest.runpod.io";
// Pause between idle checks, so a stop can come about this much later than the idle limit.
constexpr auto kReapPeriod = 60s;
constexpr auto kCallLimit = 30s;

// A variable set to nothing gives an empty string, not nullopt. The value is copied, as getenv's
// storage may change later.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Set, valid UTF-8 and not only white space.
std::optional<std::string> usable(const char* name) {
  auto v = env(name);
  if (!v || trim_ascii(*v).empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

// Accepts plain digits with an optional plus: "+90" gives 90 seconds, while "90s", "-5", an empty
// text or more than 19 digits give the default of 600.
std::chrono::seconds parse_idle_stop(const std::optional<std::string>& text) {
  constexpr std::chrono::seconds kDefault{600};
  if (!text) return kDefault;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19) return kDefault;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return std::chrono::seconds(static_cast<int64_t>(value));
}

// Without both a key and a pod id there are no settings, which turns the whole lifecycle off.
std::optional<PodSettings> pod_settings_from_env() {
  auto key = usable("RUNPOD_API_KEY");
  auto pod = usable("VOICE_POD_ID");
  if (!key || !pod) return std::nullopt;
  PodSettings s;
  s.api_key = std::move(*key);
  s.pod_id = std::move(*pod);
  s.idle_stop = parse_idle_stop(env("VOICE_POD_IDLE_STOP_SECS"));
  auto base = env("QUORVESSAN_WORLD_RUNPOD_API_URL");
  // A blank address counts as unset. Trailing slashes are cut below because the request path
  // brings its own.
  s.api_base =
      base && !trim_ascii(*base).empty() ? std::string(trim_ascii(*base)) : std::string(kDefaultApiBase);
  while (!s.api_base.empty() && s.api_base.back() == '/') s.api_base.pop_back();
  return s;
}

// Idle time counts from construction, so a pod that is already running gets a full idle period
// before the first stop. An empty clock means the steady clock; now_ must be initialised before
// last_activity_, which calls it.
VoicePodManager::VoicePodManager(PodSettings settings, asio::any_io_executor executor, Clock now)
    : settings_(std::move(settings)),
      executor_(std::move(executor)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      http_(std::make_shared<HttpClient>()),
      last_activity_(now_()) {}

VoicePodManager::~VoicePodManager() = default;

std::shared_ptr<VoicePodManager> VoicePodManager::from_env(asio::any_io_executor executor) {
  auto settings = pod_settings_from_env();
  if (!settings) return nullptr;
  auto manager = std::make_shared<VoicePodManager>(std::move(*settings), std::move(executor));
  // Only possible after make_shared: the loop takes a weak reference, which needs an owner to
  // exist.
  manager->start_reaper();
  voice_log()->info("Voice pod on-demand lifecycle enabled: pod_id={} idle_stop_secs={}",
                    manager->settings_.pod_id, manager->settings_.idle_stop.count());
  return manager;
}

// With action "stop" and pod id "p1" this posts to "<base>/v1/pods/p1/stop". Callers must hold the
// call lock, shared or alone.
asio::awaitable<Status> VoicePodManager::pod_action(std::string action) {
  HttpRequest request;
  request.method = "POST";
  request.url = settings_.api_base + "/v1/pods/" + settings_.pod_id + "/" + action;
  request.headers.emplace_back("Authorization", "Bearer " + settings_.api_key);
  HttpLimits limits;
  limits.total_timeout = kCallLimit;
  limits.max_body_bytes = 1u << 20;
  // Only the status is used, so an overlong body is cut short instead of failing the call.
  limits.truncate_at_max_body = true;
  auto answer = co_await http_->send(std::move(request), limits);
  if (!answer) co_return fail(answer.error().message());
  if (!answer->ok()) co_return fail("{} \xE2\x86\x92 {}", action, http_status_text(answer->status));
  co_return Status{};
}

// Static, with its own reference to the manager, because it runs detached and may outlast the
// session that spawned it.
asio::awaitable<void> VoicePodManager::start_pod(std::shared_ptr<VoicePodManager> self) {
  Status started;
  {
    // Several starts may run together, but each waits here while a stop is under way.
    auto shared = co_await self->calls_.read();
    std::string action = "start";
    started = co_await self->pod_action(std::move(action));
  }
  {
    std::lock_guard lock(self->mu_);
    // Lowered after a failed start as well; otherwise the idle check would hold off for good.
    --self->starts_pending_;
  }
  if (started) {
    voice_log()->info("voice pod start requested: pod_id={}", self->settings_.pod_id);
  } else {
    voice_log()->warn("voice pod start failed: pod_id={} error={}", self->settings_.pod_id,
                      started.error().message());
  }
}

// The count goes up first and the pending start is recorded before the coroutine is spawned, so an
// idle check sees the new session before its request has run. The manager must be owned by a
// shared_ptr.
void VoicePodManager::on_session_start() {
  const unsigned now_active = active_.fetch_add(1) + 1;
  voice_log()->info("voice session opened; ensuring pod is running: active={}", now_active);
  {
    std::lock_guard lock(mu_);
    ++sessions_opened_;
    ++starts_pending_;
    known_stopped_ = false;
  }
  asio::co_spawn(asio::make_strand(executor_), start_pod(shared_from_this()), asio::detached);
}

void VoicePodManager::on_session_end() {
  {
    std::lock_guard lock(mu_);
    // Set before the count drops, so a check that sees no sessions also finds the new idle start.
    last_activity_ = now_();
  }
  unsigned current = active_.load();
  // Lowers the count by one but not below zero, so a surplus call can't wrap it around. A failed
  // exchange reloads `current`.
  while (current > 0 && !active_.compare_exchange_weak(current, current - 1)) {
  }
  voice_log()->info("voice session closed: active={}", current > 0 ? current - 1 : 0);
}

// One idle check. The first test avoids waiting for the lock while sessions are open.
asio::awaitable<void> VoicePodManager::reap_once() {
  if (active_.load() != 0) co_return;
  auto alone = co_await calls_.write();
  // Looked at again with the lock: a session may have opened while the lock was awaited.
  if (active_.load() != 0) co_return;
  std::chrono::steady_clock::time_point since;
  uint64_t opened = 0;
  {
    std::lock_guard lock(mu_);
    // A pod this manager has already stopped needs no second stop, and a pending start means that
    // someone is about to use it.
    if (known_stopped_ || starts_pending_ != 0) co_return;
    since = last_activity_;
    opened = sessions_opened_;
  }
  const auto idle = now_() - since;
  // With a limit of 600 seconds, 599 idle seconds do nothing and 600 lead to a stop.
  if (idle < settings_.idle_stop) co_return;
  std::string action = "stop";
  auto stopped = co_await pod_action(std::move(action));
  if (!stopped) {
    voice_log()->warn("voice pod idle stop failed: pod_id={} error={}", settings_.pod_id,
                      stopped.error().message());
    // Nothing was changed, so the next check tries again.
    co_return;
  }
  voice_log()->info("voice pod stopped (idle): pod_id={} idle_secs={}", settings_.pod_id,
                    std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  std::lock_guard lock(mu_);
  last_activity_ = now_();
  // A session that opened during the stop has its start waiting behind it.
  if (sessions_opened_ == opened) known_stopped_ = true;
}

namespace {

// Holds the manager weakly, so the loop doesn't keep it alive; once it is gone, the loop ends at
// its next wake-up. The first check runs at once, without a pause.
asio::awaitable<void> reaper(std::weak_ptr<VoicePodManager> weak, asio::any_io_executor ex) {
  asio::steady_timer timer(ex);
  for (;;) {
    auto manager = weak.lock();
    if (!manager) co_return;
    co_await manager->reap_once();
    // Released before the pause, or the manager could not be destroyed during it.
    manager.reset();
    timer.expires_after(kReapPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void VoicePodManager::start_reaper() {
  asio::co_spawn(asio::make_strand(executor_), reaper(weak_from_this(), executor_), asio::detached);
}

// The first call decides for the whole process: later executors are ignored, and a null result
// from missing settings is kept as well.
std::shared_ptr<VoicePodManager> voice_pod_global(asio::any_io_executor executor) {
  static std::once_flag once;
  static std::shared_ptr<VoicePodManager> global;
  std::call_once(once, [&] { global = VoicePodManager::from_env(std::move(executor)); });
  return global;
}

// Ties the session count to this object's lifetime, so early exits are counted too. A null manager
// makes both ends do nothing.
PodSessionGuard::PodSessionGuard(std::shared_ptr<VoicePodManager> manager) : manager_(std::move(manager)) {
  if (manager_) manager_->on_session_start();
}

PodSessionGuard::~PodSessionGuard() {
  if (manager_) manager_->on_session_end();
}

}  // namespace qv::gateway::voice
