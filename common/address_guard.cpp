#include "common/address_guard.hpp"

#include <array>
#include <initializer_list>

#include "common/host_reading.hpp"

namespace qv {

namespace {

using V6 = IpBytes;

// The address a connection is about to be opened to, in the system's form (host_reading.hpp).
std::optional<V6> parse_ip(std::string_view ip) {
  return read_ip_literal(ip);
}

bool all_zero(const V6& a, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// The IANA IPv4 special-purpose address registry, judged by its "Globally Reachable" column: every
// block that is not reachable is refused, in the kind that says why.
AddressKind classify_v4(const uint8_t* b) {
  const uint8_t a0 = b[0], a1 = b[1], a2 = b[2], a3 = b[3];
  if (a0 == 0) return AddressKind::Unspecified;
  if (a0 == 127) return AddressKind::Loopback;
  if (a0 == 169 && a1 == 254) return AddressKind::LinkLocal;
  if (a0 == 10 || (a0 == 172 && (a1 & 0xf0) == 16) || (a0 == 192 && a1 == 168) ||
      (a0 == 100 && (a1 & 0xc0) == 64)) {
    return AddressKind::Private;
  }
  // The benchmark range is no one's on the internet; proxies that answer every name with a stand-in
  // address hand it out on the local machine, so it counts as the local network.
  if (a0 == 198 && (a1 & 0xfe) == 18) return AddressKind::Private;
  if (a0 == 192 && a1 == 0 && a2 == 0) {
    // The protocol assignments; of them only the PCP and TURN anycast addresses are reachable.
    return a3 == 9 || a3 == 10 ? AddressKind::Public : AddressKind::Reserved;
  }
  if ((a0 == 192 && a1 == 0 && a2 == 2) || (a0 == 198 && a1 == 51 && a2 == 100) ||
      (a0 == 203 && a1 == 0 && a2 == 113)) {
    return AddressKind::Reserved;  // the documentation ranges
  }
  if (a0 == 192 && a1 == 88 && a2 == 99) return AddressKind::Reserved;  // the retired 6to4 relay anycast
  if (a0 >= 224) return AddressKind::Reserved;  // multicast, 240/4 and the broadcast address
  return AddressKind::Public;
}

// How far a kind is from passing: of an address that embeds another, the farther one decides.
int severity(AddressKind k) {
  switch (k) {
    case AddressKind::Public:
      return 0;
    case AddressKind::Private:
      return 1;
    case AddressKind::Loopback:
      return 2;
    case AddressKind::LinkLocal:
    case AddressKind::Unspecified:
    case AddressKind::Reserved:
      return 3;
  }
  return 3;
}

AddressKind worse(AddressKind a, AddressKind b) {
  return severity(a) >= severity(b) ? a : b;
}

// The prefix of `a` of `bits` bits equals that of `net`.
bool in_prefix(const V6& a, const V6& net, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (a[i] != net[i]) return false;
  }
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
  return (a[bits / 8] & mask) == (net[bits / 8] & mask);
}

V6 v6(std::initializer_list<uint16_t> groups) {
  V6 out{};
  size_t i = 0;
  for (uint16_t g : groups) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return out;
}

// The IPv4 address carried in the last 32 bits.
AddressKind last_v4(const V6& a) {
  return classify_v4(a.data() + 12);
}

// The IANA IPv6 special-purpose address registry, judged by its "Globally Reachable" column. Every
// prefix that carries an IPv4 address (IPv4-mapped, the old compatible form, SIIT's translated form,
// the NAT64 prefixes, 6to4, a Teredo client) is also judged by that address, the farther of the two
// from passing deciding: a translator or relay hands the connection on to it.
AddressKind classify_v6(const V6& a) {
  if (all_zero(a, 0, 16)) return AddressKind::Unspecified;
  if (all_zero(a, 0, 15) && a[15] == 1) return AddressKind::Loopback;
  // ::ffff:a.b.c.d (mapped), ::a.b.c.d (compatible), ::ffff:0:a.b.c.d (SIIT's translated form).
  const bool mapped = all_zero(a, 0, 10) && a[10] == 0xff && a[11] == 0xff;
  const bool compatible = all_zero(a, 0, 12);
  const bool translated = all_zero(a, 0, 8) && a[8] == 0xff && a[9] == 0xff && a[10] == 0 && a[11] == 0;
  if (mapped || compatible || translated) return last_v4(a);
  // 64:ff9b::/96, the well-known NAT64 prefix: reachable as far as the IPv4 address is.
  if (in_prefix(a, v6({0x64, 0xff9b}), 96)) return last_v4(a);
  if (in_prefix(a, v6({0x64, 0xff9b, 1}), 48)) {
    // 64:ff9b:1::/48, NAT64 for local use: never global. The IPv4 address sits in the last 32 bits
    // with a /96 and around the u octet with the /48 itself (RFC 6052); both are judged.
    // A layout whose field is all zero carries nothing.
    const uint8_t around_u[4] = {a[6], a[7], a[9], a[10]};
    AddressKind kind = AddressKind::Private;
    if (!all_zero(a, 12, 16)) kind = worse(kind, last_v4(a));
    if ((around_u[0] | around_u[1] | around_u[2] | around_u[3]) != 0)
      kind = worse(kind, classify_v4(around_u));
    return kind;
  }
  if (in_prefix(a, v6({0x100}), 63)) return AddressKind::Reserved;  // discard-only and the dummy prefix
  if (in_prefix(a, v6({0x2002}), 16)) {
    // 6to4 carries the IPv4 address its relay delivers to in the two groups after the prefix.
    return classify_v4(a.data() + 2);
  }
  if (in_prefix(a, v6({0x2001}), 32)) {
    // Teredo carries its client's IPv4 address in the last 32 bits, each bit inverted, and its
    // server's in the two groups after the prefix.
    const uint8_t client[4] = {static_cast<uint8_t>(~a[12]), static_cast<uint8_t>(~a[13]),
                               static_cast<uint8_t>(~a[14]), static_cast<uint8_t>(~a[15])};
    return worse(classify_v4(client), classify_v4(a.data() + 4));
  }
  if (in_prefix(a, v6({0x2001}), 23)) {
    // The IETF protocol assignments: only these are reachable. ORCHIDv2 (2001:20::/28) is listed as
    // reachable, yet holds identifiers that no route leads to; it is refused with the rest.
    const bool anycast =
        in_prefix(a, v6({0x2001, 1}), 126) && a[15] >= 1 && a[15] <= 3;  // PCP, TURN, DNS-SD SRP
    const bool amt = in_prefix(a, v6({0x2001, 3}), 32);
    const bool as112 = in_prefix(a, v6({0x2001, 4, 0x112}), 48);
    const bool drone_tags = in_prefix(a, v6({0x2001, 0x30}), 28);
    return anycast || amt || as112 || drone_tags ? AddressKind::Public : AddressKind::Reserved;
  }
  if (in_prefix(a, v6({0x2001, 0xdb8}), 32)) return AddressKind::Reserved;  // documentation
  if (in_prefix(a, v6({0x3fff}), 20)) return AddressKind::Reserved;         // documentation
  if (in_prefix(a, v6({0x5f00}), 16)) return AddressKind::Reserved;         // segment routing identifiers
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return AddressKind::Private;  // the old site-local
  if ((a[0] & 0xfe) == 0xfc) return AddressKind::Private;                  // unique local
  if (a[0] == 0xff) return AddressKind::Reserved;                          // multicast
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
    case AddressKind::Public:
      return true;
    case AddressKind::Private:
      return options.allow_private;
    case AddressKind::Loopback:
      return options.allow_loopback;
    case AddressKind::LinkLocal:
    case AddressKind::Unspecified:
    case AddressKind::Reserved:
      return false;
  }
  return false;
}

AddressPolicy address_guard(AddressGuardOptions options) {
  return [options = std::move(options)](std::string_view ip, uint16_t port) {
    return address_allowed(options, ip, port);
  };
}

}  // namespace qv
