#pragma once
// Reading a URL's host and port as the transfer (libcurl) reads them before it connects, so that what
// judges a URL judges the host the request goes to; whether a host is an IPv4 address, and which, is
// asked of libcurl's URL API itself. Boost.URL takes "127.1", "2130706433",
// "0x7f000001" or "0177.0.0.1" for host names; libcurl reads each as an IPv4 address (every form
// inet_aton accepts: one to four parts, each decimal, octal with a leading 0 or hexadecimal with 0x,
// the last part filling the bytes left), drops a trailing dot from a name, resolves "localhost" and
// the names under it to this machine itself, and refuses a port outside 1-65535.
//
//   auto parsed = boost::urls::parse_absolute_uri(url);
//   auto host = read_url_host(*parsed);                    // "https://127.1/x" -> 127.0.0.1, port 443
//   if (host && host->address) classify_address(*host->address);

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view_base.hpp>

#include "common/result.hpp"

namespace qv {

// An address as 16 bytes; an IPv4 address in its mapped IPv6 form (::ffff:a.b.c.d).
using IpBytes = std::array<uint8_t, 16>;

// The four bytes of an IPv4 address written in any of libcurl's forms, as libcurl's own URL API
// (curl_url) reads the host; none for anything else ("127.0.0.1.", "1.2.3.4.5", "0x", "08", a part
// too large for the bytes it has to fill).
std::optional<std::array<uint8_t, 4>> read_ipv4(std::string_view text);

// A numeric address as the system writes one: a dotted IPv4 address of four decimal parts, or an
// IPv6 address (a zone such as "%eth0" dropped: it names an interface, not another address). The
// form a connection's address comes in; none for other text.
std::optional<IpBytes> read_ip_literal(std::string_view text);

// The address in the system's own form: "a.b.c.d" for a mapped IPv4 address, else IPv6 text.
std::string ip_text(const IpBytes& address);

struct UrlHost {
  // Percent-decoded, ASCII lower case, trailing dots dropped; an address in `ip_text` form.
  std::string name;
  // The address the host is: written as one, in any form, or "localhost" and the names under it
  // (127.0.0.1). None for a name that a look-up decides.
  std::optional<IpBytes> address;
  // As written, or the scheme's own (http and ws 80, https and wss 443).
  uint16_t port = 0;
};

// The host and port `url` connects to. Fails with the reason for a URL without a host, one whose host
// Boost.URL reads short (url_reading.hpp), a port outside 1-65535 and a scheme without a known port.
Result<UrlHost> read_url_host(const boost::urls::url_view_base& url);

}  // namespace qv
