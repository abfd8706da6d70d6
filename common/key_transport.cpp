#include "common/key_transport.hpp"

#include <boost/url/parse.hpp>

#include "common/address_guard.hpp"
#include "common/text.hpp"
#include "common/url_reading.hpp"

namespace qv {

Status key_may_travel_to(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("{}", kKeyToUnreadableUrlRefused);
  if (host_read_short(*parsed)) return fail("{}", kKeyToUnreadableUrlRefused);
  const std::string scheme = ascii_lower(parsed->scheme());
  std::string host = ascii_lower(parsed->encoded_host_address());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail("{}", kKeyToUnreadableUrlRefused);
  if (scheme == "https" || scheme == "wss") return Status{};
  if (scheme != "http" && scheme != "ws") return fail("{}", kKeyOverOtherSchemeRefused);
  // Only the names that cannot mean another machine: a loopback address as written, or "localhost",
  // which the HTTP client resolves to loopback itself. Any other name is judged by its text alone,
  // whatever it resolves to now.
  if (host == "localhost" || classify_address(host) == AddressKind::Loopback) return Status{};
  return fail("{}", kKeyOverPlainHttpRefused);
}

Status attach_key(HttpRequest& request, std::string_view name, std::string_view prefix,
                  std::string_view key) {
  if (key.empty()) return Status{};
  if (auto allowed = key_may_travel_to(request.url); !allowed) return allowed;
  std::string value;
  value.reserve(prefix.size() + key.size());
  value.append(prefix).append(key);
  request.headers.emplace_back(std::string(name), std::move(value));
  return Status{};
}

}  // namespace qv
