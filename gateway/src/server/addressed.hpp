#pragma once
// Only requests addressed to this gateway are answered. A web page can make a browser send requests
// to any address, and by pointing a name of its own at 127.0.0.1 (DNS rebinding) read the answers as
// its own; what it cannot choose is the name the browser puts in `Host`, nor the `Origin` it sends
// with a request that changes something. So before any route is looked up:
//   - a `Host` that is not a name of this gateway is answered 421;
//   - a request other than GET, HEAD and OPTIONS, or a WebSocket upgrade, whose `Origin` is not one of
//     its names is answered 403 (no `Origin`: not sent by a page, nothing to check).
// The gateway's names: "localhost" and names under ".localhost", loopback addresses, the configured
// bind address, the address the connection arrived at, and the names of config::ServedNames (the
// operator's `gateway.allowed_hosts`, the relay's host, the tailnet name). A request without `Host`
// (HTTP/1.0, or one made in-process) names nothing foreign and is served.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/src/config/served_names.hpp"
#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {

struct AddressedSettings {
  std::string bind;                                  // as configured; its served_name_form is used
  std::shared_ptr<const config::ServedNames> names;  // may be null: none
};

// The host of a `Host` value ("name", "name:port", "[v6]", "[v6]:port") in served_name_form; empty
// when the value is not one of those shapes.
std::string host_of_host_header(std::string_view value);
// The host of an `Origin` value ("scheme://host[:port]") in served_name_form; empty for "null" and
// anything else.
std::string host_of_origin(std::string_view value);
// The host of a URL's authority ("https://user@relay.example:443/path" -> "relay.example"); empty
// when there is none.
std::string host_of_url(std::string_view url);

// Whether `host` (in served_name_form) names this gateway for a request that arrived at
// `local_address`.
bool names_this_gateway(std::string_view host, const AddressedSettings& settings,
                        std::string_view local_address);

// The refusal of a request not addressed to this gateway (421 or 403 with the reason), or none.
std::optional<Response> refuse_unaddressed(const Request& request, const AddressedSettings& settings);

}  // namespace qv::gateway
