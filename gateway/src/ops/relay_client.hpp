#pragma once
// The relay link: one outbound WebSocket to a relay server through which the companion app reaches
// this gateway without an open port. The gateway registers under its identifier and shared secret,
// then replays every request the relay forwards against its own HTTP server on 127.0.0.1, marked
// with `x-quorvessan-relay` so that authentication and rate limits treat it as coming from outside
// the machine, and streams each answer back as frames (relay/frame.hpp). The link reconnects for the
// life of the process with a growing delay: 2 s, doubling to at most 60 s, never set back.
//
// The secret travels only in the register frame; no log line or error shows it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/websocket_client.hpp"

namespace qv::gateway::ops {

struct RelayClientConfig {
  std::string url;         // the relay's base URL
  std::string gateway_id;  // this gateway's identifier at the relay
  std::string secret;      // proves the gateway to the relay
  uint16_t port = 0;       // replays go to 127.0.0.1 at this port

  // From QUORVESSAN_WORLD_RELAY_URL, QUORVESSAN_WORLD_RELAY_SECRET and
  // QUORVESSAN_WORLD_RELAY_GATEWAY_ID (each trimmed); none when any is unset or blank.
  static std::optional<RelayClientConfig> from_env(uint16_t port);

  // The WebSocket URL of the link: the base URL trimmed, without trailing slashes, http(s) turned
  // into ws(s), ending in "/link".
  std::string link_url() const;
};

// An environment variable's value trimmed of white space; none when it is unset, not UTF-8 or blank.
std::optional<std::string> non_empty(const char* name);

// At most this many forwarded requests are replayed at once; a request beyond it is answered with
// a failed frame at once.
inline constexpr size_t kMaxConcurrentReplays = 256;

// Whether a forwarded request target may be replayed: it begins with "/" and holds no space,
// control character or "#", so it cannot change which server or resource the replay reaches.
bool replay_path_allowed(std::string_view path);
// Whether a forwarded header is passed on: hop-by-hop and framing headers (host, content-length,
// transfer-encoding, connection, upgrade, keep-alive, te, trailer, proxy-*) are not, and neither is
// the relay marker, which the replay sets itself.
bool replay_header_forwarded(std::string_view name);

struct RelayLinkOptions {
  // How the loop waits between attempts; unset: a timer. Tests record the delays instead.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep{};
  std::chrono::seconds ping_period{30};
  WebSocketOptions websocket{};
};

// The link's loop; it never returns (an exception thrown by `options.sleep` ends it). Run it on a
// strand: the link's tasks share its executor.
boost::asio::awaitable<void> run_loop(RelayClientConfig config, RelayLinkOptions options = {});

// Starts run_loop on a strand of `executor`, detached; it ends with the process.
void start_relay_link(boost::asio::any_io_executor executor, RelayClientConfig config);

}  // namespace qv::gateway::ops
