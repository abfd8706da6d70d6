/*
 * Counts requests per key in fixed windows and answers 429 once a key is over its limit. The two
 * layers at the end build a key from a prefix and a client address or principal, ask a
 * FixedWindowLimiter to count it, and then refuse or pass the request on. The limiter spreads its
 * keys over shards with a lock each, and one atomic total across them decides when old windows are
 * pruned. Layers whose settings bring no counter share the process-wide ones. The account helpers
 * serve the separate failure throttle and touch no window.
 */
#include "gateway/src/server/rate_limit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/forwarded.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 60s;
// A threshold for pruning, not a cap: windows still open are kept, so the total can stay above it.
constexpr size_t kPruneAbove = 4096;
constexpr size_t kShards = 16;

const std::shared_ptr<spdlog::logger>& rate_log() {
  static const auto log = qv::logger("quorvessan_world::rate_limit");
  return log;
}

// `is_transparent`, here and in std::equal_to<>, lets the maps be searched with a string_view, so
// a lookup builds no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// An address in its standard text form, or none when `text` is not an IP address.
std::optional<config::IpNetwork> parse_host(std::string_view text) {
  // Text with a slash names a network, not one host, so it is turned down before the network
  // parser sees it.
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  return config::parse_ip_network(text);
}

// Writes the address back from its bytes, so that different spellings of one IPv6 address end up
// as the same key.
std::string host_text(const config::IpNetwork& host) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(host.v6 ? AF_INET6 : AF_INET, host.address.data(), buf, sizeof buf);
  return buf;
}

// Whole bytes of the prefix are compared first, then the bits left over. For a /20, `full` is 2
// and the mask is 0xFF << 4, cut to 0xF0: two equal bytes, then the top four bits of the third.
bool network_contains(const config::IpNetwork& net, const config::IpNetwork& host) {
  if (net.v6 != host.v6) return false;
  const unsigned bits = net.prefix;
  const unsigned full = bits / 8;
  for (unsigned i = 0; i < full; ++i) {
    if (net.address[i] != host.address[i]) return false;
  }
  // Needed before the masked compare: for an IPv6 /128 `full` is 16, one past the address's last
  // byte.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  return (net.address[full] & mask) == (host.address[full] & mask);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// ---- FixedWindowLimiter ----

struct FixedWindowLimiter::Impl {
  // Counted under the shard's shared lock, so that the requests of one key (every connection of one
  // principal) do not queue on one mutex; the window is restarted under the exclusive lock.
  struct Window {
    // The start is held as a bare tick count so that it can be atomic. The atomics make a Window
    // impossible to copy or move, so it has to be built in place in the map.
    explicit Window(MonotonicTime start) : start(start.time_since_epoch().count()) {}
    std::atomic<MonotonicTime::rep> start;
    std::atomic<uint32_t> count{0};
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Window, StringHash, std::equal_to<>> windows;
  };
  std::array<Shard, kShards> shards;
  // Held across the shards, so that a request does not ask each shard how many it holds.
  std::atomic<size_t> keys{0};
  Shard& shard_for(std::string_view key) { return shards[StringHash{}(key) % kShards]; }
};

namespace {

using Rep = MonotonicTime::rep;

// One more request in `w`, saturating; the new count.
uint32_t count_one(std::atomic<uint32_t>& count) {
  uint32_t c = count.load(std::memory_order_relaxed);
  // A failed exchange reloads `c`, so the limit check is made again on the fresh value. Stopping
  // at UINT32_MAX keeps the count from wrapping to 0, which would let a refused key in again.
  while (c < UINT32_MAX && !count.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
  }
  return c < UINT32_MAX ? c + 1 : c;
}

// At exactly 60 s the window is closed. A `now` slightly before `start`, taken by a thread that
// then waited for the lock, gives a negative age and counts as open.
bool window_open(Rep start, MonotonicTime now) {
  return now - MonotonicTime(MonotonicTime::duration(start)) < kWindow;
}

}  // namespace

FixedWindowLimiter::FixedWindowLimiter() : impl_(std::make_unique<Impl>()) {}
FixedWindowLimiter::~FixedWindowLimiter() = default;

bool FixedWindowLimiter::allow(std::string_view key, uint32_t limit) {
  return allow(key, limit, std::chrono::steady_clock::now());
}

// Counts under the shared lock when the key has an open window, and takes the exclusive lock only
// to add a key or restart its window. With a limit of 5, the fifth call sees 5 and passes; the
// sixth sees 6 and is refused, but stays counted.
bool FixedWindowLimiter::allow(std::string_view key, uint32_t limit, MonotonicTime now) {
  auto& shard = impl_->shard_for(key);
  std::optional<uint32_t> count;
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.windows.find(key);
    if (it != shard.windows.end() && window_open(it->second.start.load(std::memory_order_relaxed), now)) {
      count = count_one(it->second.count);
    }
  }
  if (!count) {
    std::unique_lock lock(shard.mu);
    // Looked up again because another thread may have added the key or restarted its window
    // between the two locks. Restarting without the second check would wipe out requests already
    // counted.
    auto it = shard.windows.find(key);
    if (it == shard.windows.end()) {
      it = shard.windows.try_emplace(std::string(key), now).first;
      impl_->keys.fetch_add(1, std::memory_order_relaxed);
    }
    auto& w = it->second;
    if (!window_open(w.start.load(std::memory_order_relaxed), now)) {
      w.start.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      w.count.store(0, std::memory_order_relaxed);
    }
    count = count_one(w.count);
  }
  // Runs after the shard's lock is released: the loop locks each shard in turn, this key's
  // included, and a shared_mutex cannot be locked twice by one thread. `count` is a copy, so the
  // answer holds even if the window is dropped here.
  if (impl_->keys.load(std::memory_order_relaxed) > kPruneAbove) {
    for (auto& s : impl_->shards) {
      std::unique_lock lock(s.mu);
      const size_t dropped = std::erase_if(s.windows, [&](const auto& kv) {
        return !window_open(kv.second.start.load(std::memory_order_relaxed), now);
      });
      impl_->keys.fetch_sub(dropped, std::memory_order_relaxed);
    }
  }
  return *count <= limit;
}

void FixedWindowLimiter::give_back(std::string_view key) {
  auto& shard = impl_->shard_for(key);
  // Shared is enough, as the map itself does not change and the count is atomic.
  std::shared_lock lock(shard.mu);
  auto it = shard.windows.find(key);
  if (it == shard.windows.end()) return;
  auto& count = it->second.count;
  uint32_t c = count.load(std::memory_order_relaxed);
  while (c > 0 && !count.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) {
  }
}

uint32_t FixedWindowLimiter::seconds_left(std::string_view key, MonotonicTime now) const {
  auto& shard = impl_->shards[StringHash{}(key) % kShards];
  std::shared_lock lock(shard.mu);
  auto it = shard.windows.find(key);
  if (it == shard.windows.end()) return 1;
  const auto start = MonotonicTime(MonotonicTime::duration(it->second.start.load(std::memory_order_relaxed)));
  // Rounded up so that a client that waits this long finds the window over: 12.3 s into it, 47.7 s
  // are left and the answer is 48. A window already past gives zero or less, which becomes 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(kWindow - (now - start)).count();
  return left < 1 ? 1 : static_cast<uint32_t>(left);
}

size_t FixedWindowLimiter::key_count() const {
  return impl_->keys.load(std::memory_order_relaxed);
}

// ---- process-wide instances ----

FixedWindowLimiter& auth_limiter() {
  static FixedWindowLimiter limiter;
  return limiter;
}

FixedWindowLimiter& principal_limiter() {
  static FixedWindowLimiter limiter;
  return limiter;
}

FailureThrottle& account_throttle() {
  static FailureThrottle throttle;
  return throttle;
}

// ---- identities ----

std::string client_ip(const Request& request, const std::vector<config::IpNetwork>& trusted_proxies) {
  if (request.peer_address.empty()) return "unknown";
  auto peer = parse_host(request.peer_address);
  // A peer that is not an IP address serves as its own key, and its forwarded header is ignored.
  if (!peer) return request.peer_address;
  const bool trusted =
      std::any_of(trusted_proxies.begin(), trusted_proxies.end(),
                  [&](const config::IpNetwork& net) { return network_contains(net, *peer); });
  const std::string peer_text = host_text(*peer);
  if (!trusted || !request.headers.contains("x-forwarded-for")) return peer_text;
  const std::string_view forwarded = request.headers.get("x-forwarded-for");
  // A header with control or non-ASCII bytes is not used at all; the peer stands in for the
  // client.
  for (char c : forwarded) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return peer_text;
  }
  // A proxy appends the address it saw, so the last entry comes from the trusted peer, while
  // earlier ones may be whatever the client sent. From "a, b" this takes "b".
  const size_t comma = forwarded.rfind(',');
  const std::string_view last =
      trim_ascii(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
  auto client = parse_host(last);
  return client ? host_text(*client) : peer_text;
}

// Names that differ only in case or outer blanks share a key, so " Ada " and "ada" draw on the
// same attempts.
std::string account_key(std::string_view prefix, std::string_view user_name) {
  std::string key(prefix);
  key += ':';
  key += ascii_lower(trim_ascii(user_name));
  return key;
}

void account_attempt_failed(FailureThrottle::Attempt& attempt) {
  if (auto delay = attempt.failed()) {
    rate_log()->warn("auth attempt throttled for account: delay_seconds={}", *delay);
  }
}

Response refused_account_attempt(const FailureThrottle::Refused& refused) {
  const std::string wait = std::to_string(refused.retry_after);
  const bool busy = refused.reason == FailureThrottle::Refused::Reason::Busy;
  const char* what = busy ? "another attempt is in progress" : "too many attempts";
  Response r = text_response(429, std::string(what) + "; wait " + wait + "s before trying again");
  r.headers.set("Retry-After", wait);
  return r;
}

// ---- layers ----

RateLimitSettings rate_limit_settings_from_state(const ServerState& state) {
  // The counters stay empty, so layers given these settings use the process-wide limiters.
  RateLimitSettings settings;
  if (state.app_config) {
    settings.loopback_bind = is_loopback_bind(state.app_config->bind);
    settings.trusted_proxies = state.app_config->trusted_proxies;
  }
  return settings;
}

namespace {

Response too_many_requests(uint32_t wait_seconds) {
  const std::string wait = std::to_string(wait_seconds);
  Response r = error_response(429, "Too many requests: wait " + wait + "s before trying again");
  r.headers.set("Retry-After", wait);
  return r;
}

// The answers that say the secret a request presented was wrong.
bool secret_refused(const Response& r) {
  return r.status == 401 || r.status == 403;
}

}  // namespace

Middleware public_auth_rate_layer(RateLimitSettings settings) {
  // Shared, so copies of the middleware refer to one set of settings. The coroutine reaches it
  // through the closure, which must therefore outlive the request.
  auto shared = std::make_shared<const RateLimitSettings>(std::move(settings));
  return [shared](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    const RateLimitSettings& s = *shared;
    const bool registering = ends_with(req.path, "/register");
    const std::string key =
        std::string(registering ? "register:" : "auth:") + client_ip(req, s.trusted_proxies);
    FixedWindowLimiter& limiter = s.auth_counter ? *s.auth_counter : auth_limiter();
    const uint32_t limit = registering ? 5 : 20;
    // On a loopback bind only forwarded requests bring sign-in attempts from outside the machine;
    // every request of theirs counts.
    if (!s.loopback_bind || forwarded_from_outside(req.headers)) {
      if (!limiter.allow(key, limit))
        co_return too_many_requests(limiter.seconds_left(key, MonotonicTime::clock::now()));
      co_return co_await next(req);
    }
    // The machine's own callers, in a count of their own (what the relay brings cannot use it up):
    // counted before the secret is checked, so that guesses sent at once fare as guesses sent one
    // by one, and given back unless the secret was refused.
    const std::string local_key = "local-" + key;
    // A refused call has been counted too, so it is taken back: with 20 held, the next one makes
    // 21, is refused and leaves 20. The count thus covers attempts under way and secrets refused.
    if (!limiter.allow(local_key, limit)) {
      limiter.give_back(local_key);
      co_return too_many_requests(limiter.seconds_left(local_key, MonotonicTime::clock::now()));
    }
    std::optional<Response> r;
    try {
      r = co_await next(req);
    } catch (...) {
      // An exception says nothing about the secret, so the attempt is not held against the caller.
      limiter.give_back(local_key);
      throw;
    }
    if (!secret_refused(*r)) limiter.give_back(local_key);
    co_return std::move(*r);
  };
}

// `req.auth` has to be set before this runs, or the key falls back to the client address. As the
// router runs the layer added last first, the one that authenticates must be added after this one.
Middleware authenticated_rate_layer(RateLimitSettings settings) {
  auto shared = std::make_shared<const RateLimitSettings>(std::move(settings));
  return [shared](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    const RateLimitSettings& s = *shared;
    if (!s.loopback_bind || forwarded_from_outside(req.headers)) {
      const bool streaming = ends_with(req.path, "/stream");
      const std::string identity = req.auth ? req.auth->principal : client_ip(req, s.trusted_proxies);
      // The prefix keeps the two counts apart, so opening streams uses up none of a caller's 240
      // other requests.
      const std::string key = std::string(streaming ? "stream:" : "api:") + identity;
      FixedWindowLimiter& limiter = s.principal_counter ? *s.principal_counter : principal_limiter();
      if (!limiter.allow(key, streaming ? 20 : 240))
        co_return too_many_requests(limiter.seconds_left(key, MonotonicTime::clock::now()));
    }
    co_return co_await next(req);
  };
}

}  // namespace qv::gateway
