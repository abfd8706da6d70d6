#pragma once
// IP networks (address plus prefix length) as the configuration lists trusted proxies.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::gateway::config {

struct IpNetwork {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // network byte order; IPv4 uses the first 4 bytes
  std::uint8_t prefix = 0;                 // at most 32 (IPv4) or 128 (IPv6)
  bool operator==(const IpNetwork&) const = default;
};

// "10.0.0.0/8", "::1/128", or a bare address (its host network). No white space allowed; host bits
// may be set (they are kept as written). Nothing for anything else.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

// Turns `gateway.trusted_proxies` into networks, keeping their order: each entry trimmed, blank
// entries skipped silently, unparseable ones skipped with a warning text in `warnings`
// ("ignoring unparseable trusted proxy", naming the entry). Never fails.
std::vector<IpNetwork> parse_trusted_proxies(const std::vector<std::string>& entries,
                                             std::vector<std::string>& warnings);

// "10.0.0.0/8", "::1/128".
std::string to_string(const IpNetwork& net);

}  // namespace qv::gateway::config
