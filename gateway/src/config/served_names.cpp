/*
 * Brings host names to one comparable spelling and keeps the accepted ones in a set behind a
 * mutex. Names are normalized on the way in, while lookups compare the text as given, so callers
 * pass a host through the same normalization first.
 */
#include "gateway/src/config/served_names.hpp"

#include <arpa/inet.h>

#include "common/text.hpp"

namespace qv::gateway::config {

std::string served_name_form(std::string_view text) {
  std::string host = ascii_lower(text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return {};
  if (host.find(':') != std::string::npos) {
    // Only an IPv6 address holds a colon; anything else with one names a port.
    in6_addr v6{};
    // Parsing and printing again gives each address one spelling: "0:0:0:0:0:0:0:1" becomes "::1".
    // "example.com:8080" fails to parse and yields the empty form.
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return buf;
  }
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    const bool allowed =
        (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' || c == '_' || b >= 0x80;
    if (!allowed) return {};
  }
  return host;
}

ServedNames::ServedNames(const std::vector<std::string>& names) {
  for (const auto& n : names) add(n);
}

void ServedNames::add(std::string_view name) {
  std::string form = served_name_form(trim_ascii(name));
  if (form.empty()) return;
  std::lock_guard lock(mu_);
  names_.insert(std::move(form));
}

// Takes the lock even to read, since an insert on another thread may rehash the set.
bool ServedNames::contains(std::string_view host) const {
  std::lock_guard lock(mu_);
  return names_.find(std::string(host)) != names_.end();
}

}  // namespace qv::gateway::config
