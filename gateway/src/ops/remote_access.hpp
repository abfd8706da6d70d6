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

// Builds the report for the gateway's `port`. Blocking (runs `tailscale` up to a few times, each
// bounded by `time_limit`, and opens a UDP socket that sends nothing): call it from a blocking pool.
// Never fails: whatever cannot be found or run is left false or absent. The child processes get
// only a small allow-listed environment (no tokens, no relay or database secrets).
RemoteStatus remote_status(std::uint16_t port, std::chrono::milliseconds time_limit = kTailscaleTimeLimit);

// The pairing object {"url": url, "workspace": workspace, "v": 1}, keys in that order.
Json pair_payload(std::string url, std::string workspace);

}  // namespace qv::gateway::ops

QV_JSON_CODEC(qv::gateway::ops::RemoteStatus);
