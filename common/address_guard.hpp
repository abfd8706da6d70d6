#pragma once
// The guard every outgoing fetch of a URL that a user, a model or a file supplied goes through. It
// judges the address a connection is about to be opened to (after name resolution, as the socket
// layer sees it), not the host text of the URL: decimal or octal spellings, IPv4-mapped IPv6, names
// that resolve to this machine and names whose answers change between look-ups are all judged by
// the one address actually dialled.
//
//   HttpLimits limits;
//   limits.address_policy = address_guard({});   // public addresses only
//   co_await client.send(request, limits);        // every connection (redirect hops too) is checked

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_client.hpp"

namespace qv {

// What the IANA special-purpose address registries (IPv4 and IPv6) say of an address: Public where
// their "Globally Reachable" column says true or the address is in no block of theirs, else the
// kind below.
enum class AddressKind {
  Public,
  Private,      // 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier NAT), 198.18/15, fc00::/7, fec0::/10,
                // 64:ff9b:1::/48 (NAT64 for local use)
  Loopback,     // 127/8, ::1
  LinkLocal,    // 169.254/16 (cloud metadata lives here), fe80::/10
  Unspecified,  // 0/8, ::
  Reserved,     // multicast, broadcast, 240/4, the documentation ranges (192.0.2/24, 198.51.100/24,
                // 203.0.113/24, 2001:db8::/32, 3fff::/20), the protocol assignments (192.0.0/24 and
                // 2001::/23 but their few anycast and AMT/AS112 blocks; ORCHIDv2 2001:20::/28 too),
                // 100::/64 and 100:0:0:1::/64, 5f00::/16: nothing a fetch has any business reaching
};

// The kind of a numeric address ("10.0.0.1", "::ffff:127.0.0.1", "fe80::1%eth0"), written as the
// system writes one (host_reading.hpp read_ip_literal). IPv6 forms that carry an IPv4 address
// (mapped ::ffff:a.b.c.d, compatible ::a.b.c.d, SIIT's ::ffff:0:a.b.c.d, 64:ff9b::/96,
// 64:ff9b:1::/48, 6to4, Teredo) are judged by that IPv4 address too, the farther from passing of
// the two deciding. Nothing for text that is not a numeric address.
std::optional<AddressKind> classify_address(std::string_view ip);

struct AddressGuardOptions {
  // Addresses of the local network (a home server, a NAS). Off by default.
  bool allow_private = false;
  // Loopback, for tests whose fake servers listen on 127.0.0.1. Set only in code, never from
  // anything a user or a model can change.
  bool allow_loopback = false;
  // Exact endpoints (numeric address, port) that pass whatever their kind: a test's one fake server,
  // so that a hop from it to any other local port is still refused.
  std::vector<std::pair<std::string, uint16_t>> allowed_endpoints{};
};

// Whether a connection to `ip`:`port` may be opened. Link-local, unspecified and reserved addresses
// never pass unless listed in `allowed_endpoints`; neither does text that is not an address.
bool address_allowed(const AddressGuardOptions& options, std::string_view ip, uint16_t port);

// The check as an HttpLimits::address_policy.
AddressPolicy address_guard(AddressGuardOptions options);

}  // namespace qv
