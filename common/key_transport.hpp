#pragma once
// The one rule for sending a credential (a model provider's API key) with a request: over https
// (wss), or over plain http (ws) only to this machine, named by a loopback address or "localhost", so
// a key never crosses a network in clear. Every client that sends a key attaches it here.
//
// The URL is read with the parser the HTTP client follows redirects with (Boost.URL). A URL that
// parser cannot read, or reads other than libcurl would (a dotted address followed by more name), is
// refused: where libcurl would then connect is not something this check could vouch for.
//
//   HttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, body};
//   if (auto attached = attach_key(request, "Authorization", "Bearer ", key); !attached) ...  // nothing sent

#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace qv {

inline constexpr std::string_view kKeyOverPlainHttpRefused = "refusing to send an API key over plain http";
inline constexpr std::string_view kKeyToUnreadableUrlRefused =
    "refusing to send an API key to an address that cannot be parsed";
inline constexpr std::string_view kKeyOverOtherSchemeRefused =
    "refusing to send an API key other than over https";

// Whether a key may go with a request to `url`; the refusal is one of the texts above.
Status key_may_travel_to(std::string_view url);

// Adds the header `name: prefix + key` to `request` when a key may travel to `request.url`; fails
// otherwise and adds nothing. An empty key is no key: nothing is added and nothing is refused.
Status attach_key(HttpRequest& request, std::string_view name, std::string_view prefix, std::string_view key);

}  // namespace qv
