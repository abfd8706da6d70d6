#include "common/address_guard.hpp"

#include <array>

#include "common/host_reading.hpp"

namespace qv {

namespace {

using V6 = IpBytes;

// The address a connection is about to be opened to, in the system's form (host_reading.hpp).
std::optional<V6> parse_ip(std::string_view ip) { return read_ip_literal(ip); }

bool all_zero(const V6& a, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

AddressKind classify_v4(const uint8_t* b) {
  uint8_t a0 = b[0], a1 = b[1];
  if (a0 == 0) return AddressKind::Unspecified;
  if (a0 == 127) return AddressKind::Loopback;
  if (a0 == 169 && a1 == 254) return AddressKind::LinkLocal;
  if (a0 == 10 || (a0 == 172 && (a1 & 0xf0) == 16) || (a0 == 192 && a1 == 168) || (a0 == 100 && (a1 & 0xc0) == 64)) {
    return AddressKind::Private;
  }
  // The benchmark range is no one's on the internet; proxies that answer every name with a stand-in
  // address hand it out on the local machine, so it counts as the local network.
  if (a0 == 198 && (a1 & 0xfe) == 18) return AddressKind::Private;
  const uint8_t a2 = b[2];
  if ((a0 == 192 && a1 == 0 && (a2 == 0 || a2 == 2)) || (a0 == 198 && a1 == 51 && a2 == 100) ||
      (a0 == 203 && a1 == 0 && a2 == 113)) {
    return AddressKind::Reserved;  // protocol assignments and the documentation ranges
  }
  if (a0 >= 224) return AddressKind::Reserved;  // multicast, 240/4 and the broadcast address
  return AddressKind::Public;
}

AddressKind classify_v6(const V6& a) {
  bool mapped = all_zero(a, 0, 10) && a[10] == 0xff && a[11] == 0xff;
  // ::a.b.c.d (the old compatible form) but not :: and ::1 themselves.
  bool compatible = all_zero(a, 0, 12) && !(a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1);
  bool nat64 = a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && all_zero(a, 4, 12);
  if (mapped || compatible || nat64) return classify_v4(a.data() + 12);
  // 6to4 (2002::/16) carries the IPv4 address its relay delivers to in the two groups after the prefix.
  if (a[0] == 0x20 && a[1] == 0x02) return classify_v4(a.data() + 2);
  // Teredo (2001::/32) carries its client's IPv4 address in the last 32 bits, each bit inverted.
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) {
    const uint8_t client[4] = {static_cast<uint8_t>(~a[12]), static_cast<uint8_t>(~a[13]),
                               static_cast<uint8_t>(~a[14]), static_cast<uint8_t>(~a[15])};
    return classify_v4(client);
  }
  if (all_zero(a, 0, 16)) return AddressKind::Unspecified;
  if (all_zero(a, 0, 15) && a[15] == 1) return AddressKind::Loopback;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return AddressKind::Private;
  if ((a[0] & 0xfe) == 0xfc) return AddressKind::Private;
  if (a[0] == 0xff) return AddressKind::Reserved;
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return AddressKind::Reserved;  // documentation
  return AddressKind::Public;
}

}  // namespace

std::optional<AddressKind> classify_address(std::string_view ip) {
  auto a = parse_ip(ip);
  if (!a) return std::nullopt;
  return classify_v6(*a);
}

bool address_allowed(const AddressGuardOptions& options, std::string_view ip, uint16_t port) {
  auto a = parse_ip(ip);
  if (!a) return false;
  for (const auto& [allowed_ip, allowed_port] : options.allowed_endpoints) {
    if (allowed_port == port && parse_ip(allowed_ip) == a) return true;
  }
  switch (classify_v6(*a)) {
    case AddressKind::Public: return true;
    case AddressKind::Private: return options.allow_private;
    case AddressKind::Loopback: return options.allow_loopback;
    case AddressKind::LinkLocal:
    case AddressKind::Unspecified:
    case AddressKind::Reserved: return false;
  }
  return false;
}

AddressPolicy address_guard(AddressGuardOptions options) {
  return [options = std::move(options)](std::string_view ip, uint16_t port) { return address_allowed(options, ip, port); };
}

}  // namespace qv
