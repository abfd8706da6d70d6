#pragma once
// At which address a phone can reach this gateway: through the relay link (environment variables
// QUORVESSAN_WORLD_RELAY_URL and QUORVESSAN_WORLD_RELAY_GATEWAY_ID), through Tailscale serve on the
// operator's tailnet (the `tailscale` command), or on the local network. The companion app learns
// the chosen address from the pairing payload.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"

namespace qv::gateway::ops {

// The remote-access report. As JSON every key is present, in this order, absent texts as null.
struct RemoteStatus {
  std::optional<std::string> relayUrl;
  bool tailscaleInstalled = false;
  bool tailscaleRunning = false;
  std::optional<std::string> tailscaleDnsName;  // trailing dots removed; never empty
  std::optional<std::string> serveUrl;          // only while Tailscale runs and serves the port
  std::optional<std::string> lanUrl;            // never a loopback address
  std::optional<std::string> recommendedUrl;    // relayUrl, else serveUrl, else lanUrl
};

// How long one `tailscale` invocation may run before its process group is killed.
inline constexpr std::chrono::milliseconds kTailscaleTimeLimit{5000};
// A routable public IPv4 address: "connecting" a UDP socket to it makes the system pick the
// interface it would send from, which is the local-network address. Nothing is sent.
inline constexpr const char* kDefaultLanProbeAddress = "8.8.8.8";

struct RemoteProbeOptions {
  std::chrono::milliseconds time_limit = kTailscaleTimeLimit;
  // The IPv4 address the UDP socket is pointed at (port 80); one that is not an IPv4 address, or a
  // loopback one, leaves `lanUrl` absent.
  std::string lan_probe_address = kDefaultLanProbeAddress;
  // The address the gateway listens on (`[gateway] bind`). `lanUrl` is an address it listens on or
  // none: the probed one for an unspecified bind (0.0.0.0, ::), the bind itself for another
  // non-loopback one, none for a loopback one (the default), where only a tunnel reaches it.
  std::string bind = "127.0.0.1";
};

// The options with the probe address of QUORVESSAN_WORLD_LAN_PROBE_ADDRESS (trimmed) when it is set
// and not blank.
RemoteProbeOptions probe_options_from_env();

// Builds the report for the gateway's `port`. Blocking (runs `tailscale` up to a few times, each
// bounded by the time limit, and opens a UDP socket that sends nothing): call it from a blocking
// pool. Never fails: whatever cannot be found or run is left false or absent. The child processes
// get only a small allow-listed environment (no tokens, no relay or database secrets).
RemoteStatus remote_status(std::uint16_t port, const RemoteProbeOptions& options = {});

// Turns on Tailscale serve for `port` (`tailscale serve --bg <port>`, else the older
// `tailscale serve --bg https / http://127.0.0.1:<port>`) unless it already publishes the port, then
// reports. Blocking. Errors: Tailscale not installed, installed but not connected, a command that
// cannot start (the system's message), or "tailscale serve failed: <its stderr>".
Result<RemoteStatus> run_setup(std::uint16_t port, const RemoteProbeOptions& options = {});

// The pairing object {"url": url, "workspace": workspace, "v": 1}, keys in that order.
Json pair_payload(std::string url, std::string workspace);

}  // namespace qv::gateway::ops

QV_JSON_CODEC(qv::gateway::ops::RemoteStatus);
