#pragma once
// Request throttles. The sign-in limit counts public sign-in requests per client address ("register"
// 5 a minute, "auth" 20); the API limit counts protected requests per principal ("stream" 20 a
// minute, "api" 240). On a loopback bind the API limit applies only to requests forwarded from
// outside the machine (server/forwarded.hpp: the relay, Tailscale serve, a reverse proxy), and the
// sign-in limit counts, for the machine's own callers, only the requests whose secret was refused (a
// wrong invite code, password or recovery code: 401 or 403): a program or a page on this machine
// guesses no faster than anyone else, while sign-ins that work are never held back. A request these
// limits refuse answers 429 with its reason and the wait in Retry-After. The account throttle backs off
// repeated failed passwords per account, one attempt in flight per account and route
// (common/failure_throttle.hpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure_throttle.hpp"
#include "gateway/src/config/ip_network.hpp"
#include "gateway/src/server/router.hpp"

namespace qv::gateway {

struct ServerState;

using MonotonicTime = std::chrono::steady_clock::time_point;

// Fixed 60-second windows per key; a refused request counts too. While more than 4096 keys are held,
// each call drops the windows that began 60 s or more ago.
class FixedWindowLimiter {
 public:
  FixedWindowLimiter();
  ~FixedWindowLimiter();
  FixedWindowLimiter(const FixedWindowLimiter&) = delete;
  FixedWindowLimiter& operator=(const FixedWindowLimiter&) = delete;

  // Counts one request of `key` and answers whether the count is at most `limit`.
  bool allow(std::string_view key, uint32_t limit);
  bool allow(std::string_view key, uint32_t limit, MonotonicTime now);
  // Takes one counted request of `key` back (none below zero), as if it had not come.
  void give_back(std::string_view key);
  // Whole seconds until the key's window ends, at least 1.
  uint32_t seconds_left(std::string_view key, MonotonicTime now) const;
  size_t key_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide instances.
FixedWindowLimiter& auth_limiter();
FixedWindowLimiter& principal_limiter();
FailureThrottle& account_throttle();

// The client address of a request: the peer, or, when the peer lies in a trusted network, the last
// X-Forwarded-For entry when it is a valid IP address. "unknown" without a peer.
std::string client_ip(const Request& request, const std::vector<config::IpNetwork>& trusted_proxies);

// "<prefix>:<user name trimmed and lower-cased>".
std::string account_key(std::string_view prefix, std::string_view user_name);
// Reports a wrong password of an attempt begun on the account throttle; logs "auth attempt throttled
// for account" with the delay when it locks (never the key).
void account_attempt_failed(FailureThrottle::Attempt& attempt);
// The answer to an attempt the account throttle refused: 429 with the wait in Retry-After and the
// reason in plain text.
Response refused_account_attempt(const FailureThrottle::Refused& refused);

struct RateLimitSettings {
  bool loopback_bind = false;  // false without a configuration: the limits apply
  std::vector<config::IpNetwork> trusted_proxies;
  // The counters; the process-wide ones when empty (tests give their own).
  std::shared_ptr<FixedWindowLimiter> auth_counter;
  std::shared_ptr<FixedWindowLimiter> principal_counter;
};
RateLimitSettings rate_limit_settings_from_state(const ServerState& state);

// The sign-in limit (per client address) and the API limit (per principal, else client address).
Middleware public_auth_rate_layer(RateLimitSettings settings);
Middleware authenticated_rate_layer(RateLimitSettings settings);

}  // namespace qv::gateway
