/*
 * Turns the host and port of a parsed URL into a lower-case name, an optional 16-byte address and
 * a port number, and converts numeric addresses between text and bytes. read_url_host drives the
 * URL side: it refuses a URL without a usable host, sends IPv6 text through read_ip_literal and
 * everything dotted or named through read_ipv4, then settles the port. IPv4 and IPv6 results meet
 * in one 16-byte form, which ip_text turns back into text. The functions keep no state between
 * calls.
 */
#include "common/host_reading.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include <boost/url/host_type.hpp>

#include "common/text.hpp"
#include "common/url_reading.hpp"

namespace qv {
namespace {

IpBytes mapped(const std::array<uint8_t, 4>& v4) {
  IpBytes out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4.data(), 4);
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> read_ipv4(std::string_view text) {
  // Asked of libcurl's own URL parser, which writes a host it reads as an IPv4 address (in any of
  // inet_aton's forms) in dotted form, and leaves a name as it is. Only text made of what such forms
  // hold is put in a URL: anything else is no address, and could not change what the URL says.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string_view::npos) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string whole = "http://" + std::string(text) + "/";
  if (curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::unique_ptr<char, decltype(&curl_free)> owned(host, curl_free);
  in_addr v4{};
  if (inet_pton(AF_INET, host, &v4) != 1) return std::nullopt;
  std::array<uint8_t, 4> bytes{};
  // in_addr holds network byte order, so a plain copy puts the first written part in bytes[0] on
  // any machine.
  std::memcpy(bytes.data(), &v4, 4);
  return bytes;
}

std::optional<IpBytes> read_ip_literal(std::string_view text) {
  // Without a '%', find gives npos and substr keeps the whole text.
  const std::string ip(text.substr(0, text.find('%')));
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4, 4);
    return mapped(bytes);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    IpBytes out{};
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::string ip_text(const IpBytes& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  const bool v4 = std::all_of(address.begin(), address.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                  address[10] == 0xff && address[11] == 0xff;
  if (v4) {
    inet_ntop(AF_INET, address.data() + 12, buffer, sizeof buffer);
  } else {
    inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
  }
  return buffer;
}

Result<UrlHost> read_url_host(const boost::urls::url_view_base& url) {
  if (!url.has_authority() || url.encoded_host().empty()) return fail("no host");
  if (host_read_short(url)) return fail("a host followed by more than a port or a path");
  UrlHost out;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv6: {
      auto address = read_ip_literal(url.host_address());
      if (!address) return fail("an IPv6 address the transfer does not read");
      out.address = *address;
      break;
    }
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::none:
      return fail("an address form the transfer does not read");
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name: {
      // Trailing dots must go before read_ipv4 is asked, since it takes "127.0.0.1." for no
      // address.
      std::string name = ascii_lower(url.host_address());
      while (!name.empty() && name.back() == '.') name.pop_back();
      if (name.empty()) return fail("no host");
      if (auto v4 = read_ipv4(name)) {
        out.address = mapped(*v4);
      } else if (name == "localhost" || name.ends_with(".localhost")) {
        // Answered by the transfer itself, never by a look-up.
        out.address = mapped({127, 0, 0, 1});
        out.name = std::move(name);
      } else {
        out.name = std::move(name);
      }
      break;
    }
  }
  if (out.address && out.name.empty()) out.name = ip_text(*out.address);

  const std::string scheme = ascii_lower(url.scheme());
  const std::string_view written = url.has_port() ? std::string_view(url.port()) : std::string_view();
  if (written.empty()) {
    auto port = default_port(scheme);
    if (!port) return fail("no port known for the scheme {}", scheme);
    out.port = *port;
    return out;
  }
  uint32_t port = 0;
  for (char c : written) {
    if (c < '0' || c > '9') return fail("the port {} is not a number", written);
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Stopping here keeps a long run of digits from wrapping around to a valid port: the value
    // never passes 655359.
    if (port > 65535) break;
  }
  if (port == 0 || port > 65535) return fail("the port {} is outside 1-65535", written);
  out.port = static_cast<uint16_t>(port);
  return out;
}

}  // namespace qv
