/*
 * Checks the `Host` and `Origin` headers of a request against the names this gateway goes by, and
 * builds the 421 or 403 answer when they do not match. `refuse_unaddressed` drives the check: a
 * header value is cut down to its host by `host_of_host_header` or `host_of_origin`, both ending
 * in `host_of_authority`, and the result goes to `names_this_gateway`. A value of the wrong shape
 * becomes an empty host, which matches no name, so malformed headers are refused by the same path
 * as foreign ones.
 */
#include "gateway/src/server/addressed.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"

namespace qv::gateway {
namespace {

// Takes one to five digits, the length of a port. An empty string fails, so `name:` with nothing
// after the colon is no valid authority.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host" or "host:port", with "[v6]" for an IPv6 host; the host's served form, or empty.
std::string host_of_authority(std::string_view authority) {
  if (authority.empty()) return {};
  std::string_view host = authority;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && all_digits(after.substr(1)))) return {};
    // For `[::1]:8080`, `close` is 4, `after` is `:8080` and the host is the three characters
    // `::1`.
    host = authority.substr(1, close - 1);
    // Only an address goes between brackets.
    if (host.find(':') == std::string_view::npos) return {};
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(authority.substr(colon + 1))) return {};
    host = authority.substr(0, colon);
    // An IPv6 address without brackets ends here: `::1` splits at its last colon into `:` and `1`,
    // and the colon left in the host rejects it.
    if (host.find(':') != std::string_view::npos) return {};
  }
  return config::served_name_form(host);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test comes first because the unsigned subtraction would wrap for a shorter `s`.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool loopback_address(std::string_view host) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string text(host);
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET, text.c_str(), a.data()) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return false;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback6) return true;
  // ::ffff:127.x.y.z, the IPv4 loopback seen through an IPv6 socket.
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kMapped.data(), kMapped.size()) == 0 && a[12] == 127;
}

// Any method not listed counts as changing, unknown ones included.
bool state_changing(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The handshake is a GET, which `state_changing` does not count, so it is recognised by its
// header. The substring search also finds `websocket` in a list such as `h2c, websocket`.
bool websocket_upgrade(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (ascii_lower(name) == "upgrade" &&
        ascii_lower(trim_ascii(value)).find("websocket") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// `wanted` must be lower case, as only the header's own name is lowered.
size_t count_of(const Headers& headers, std::string_view wanted) {
  size_t n = 0;
  for (const auto& [name, value] : headers.fields()) {
    if (ascii_lower(name) == wanted) ++n;
  }
  return n;
}

// The client's text, safe to quote in a reason.
std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(b < 0x20 || b > 0x7e ? '?' : c);
  }
  return out;
}

}  // namespace

std::string host_of_host_header(std::string_view value) {
  return host_of_authority(trim_ascii(value));
}

std::string host_of_origin(std::string_view value) {
  const std::string_view origin = trim_ascii(value);
  const size_t scheme_end = origin.find("://");
  // `null` has no `://` and ends here.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const std::string_view authority = origin.substr(scheme_end + 3);
  // A serialised origin has no user information and no path.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return {};
  return host_of_authority(authority);
}

std::string host_of_url(std::string_view url) {
  const std::string_view text = trim_ascii(url);
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view authority = text.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  return host_of_authority(authority);
}

bool names_this_gateway(std::string_view host, const AddressedSettings& settings,
                        std::string_view local_address) {
  if (host.empty()) return false;
  if (host == "localhost" || ends_with(host, ".localhost")) return true;
  if (loopback_address(host)) return true;
  // An unspecified bind (0.0.0.0, ::) names no address; the connection's own address stands for it.
  if (const std::string bind = config::served_name_form(trim_ascii(settings.bind));
      !bind.empty() && bind != "0.0.0.0" && bind != "::" && host == bind) {
    return true;
  }
  if (!local_address.empty() && host == config::served_name_form(local_address)) return true;
  return settings.names && settings.names->contains(host);
}

std::optional<Response> refuse_unaddressed(const Request& request, const AddressedSettings& settings) {
  const size_t hosts = count_of(request.headers, "host");
  if (hosts > 1) {
    return error_response(421,
                          "This request names more than one Host; the gateway answers only one it can tell");
  }
  if (hosts == 1) {
    const std::string_view given = request.headers.get("host");
    if (!names_this_gateway(host_of_host_header(given), settings, request.local_address)) {
      return error_response(
          421,
          fmt::format("This gateway does not answer to the name `{}`: address it as localhost, a loopback "
                      "address, its own address or a name listed in gateway.allowed_hosts",
                      quoted(given)));
    }
  }
  if (!request.headers.contains("origin")) return std::nullopt;
  // A plain read passes whatever its `Origin`.
  if (!state_changing(request.method) && !websocket_upgrade(request.headers)) return std::nullopt;
  const std::string_view origin = request.headers.get("origin");
  // Two `Origin` headers are refused even if the first names this gateway.
  if (count_of(request.headers, "origin") == 1 &&
      names_this_gateway(host_of_origin(origin), settings, request.local_address)) {
    return std::nullopt;
  }
  return error_response(
      403,
      fmt::format("A page from `{}` may not change anything here or open a socket: only the gateway's own "
                  "pages (localhost, a loopback address, its own address or a name in gateway.allowed_hosts) "
                  "may",
                  quoted(origin)));
}

}  // namespace qv::gateway
