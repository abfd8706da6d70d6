/*
 * Reads and prints IP networks; parse_trusted_proxies trims each entry, and parse_ip_network
 * splits it at the slash and has parse_address settle the family.
 */
#include "gateway/src/config/ip_network.hpp"
#include "common/text.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace qv::gateway::config {
namespace {

std::optional<IpNetwork> parse_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpNetwork net;
  if (inet_pton(AF_INET, s.c_str(), net.address.data()) == 1) {
    net.prefix = 32;
    return net;
  }
  if (inet_pton(AF_INET6, s.c_str(), net.address.data()) == 1) {
    net.v6 = true;
    net.prefix = 128;
    return net;
  }
  return std::nullopt;
}

}  // namespace

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash, substr(0, npos) is the whole text and the full-length prefix from
  // parse_address stands.
  auto net = parse_address(text.substr(0, slash));
  if (!net || slash == std::string_view::npos) return net;
  const auto digits = text.substr(slash + 1);
  unsigned prefix = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // Checked before the narrowing below, where 256 would turn into 0 and match every address.
  if (prefix > (net->v6 ? 128u : 32u)) return std::nullopt;
  net->prefix = static_cast<std::uint8_t>(prefix);
  return net;
}

std::vector<IpNetwork> parse_trusted_proxies(const std::vector<std::string>& entries,
                                             std::vector<std::string>& warnings) {
  std::vector<IpNetwork> out;
  for (const auto& raw : entries) {
    const auto entry = trim_ascii(raw);
    if (entry.empty()) continue;
    if (auto net = parse_ip_network(entry)) {
      out.push_back(*net);
    } else {
      warnings.push_back(fmt::format("ignoring unparseable trusted proxy entry={}", entry));
    }
  }
  return out;
}

std::string to_string(const IpNetwork& net) {
  // INET6_ADDRSTRLEN holds the longest text of either family, terminator included.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(net.v6 ? AF_INET6 : AF_INET, net.address.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, net.prefix);
}

}  // namespace qv::gateway::config
