#pragma once
// The requesting form of a plug-in's `host_http_request`: one HTTP request described by a JSON text,
// sent through the shared outgoing client under the outgoing address guard, and its answer as a JSON
// text. The call blocks the calling thread (a plug-in call runs inline on a blocking pool thread).

#include <memory>
#include <string>
#include <string_view>

#include "common/address_guard.hpp"
#include "common/result.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::plugins {

// What a plug-in's request may reach and how long it may take.
struct PluginHttpSettings {
  // Public addresses only unless widened (tests of loopback fakes set allow_loopback in code).
  AddressGuardOptions address_guard{};
  // The outgoing client to send through; null: the host makes one of its own.
  std::shared_ptr<HttpClient> client{};
};

// Limits of one plug-in request: the body kept (the longest block a plug-in is ever handed), the
// redirects followed (each hop is judged by the guard again) and the time.
inline constexpr size_t kPluginHttpBodyCap = 1'048'576;
inline constexpr int kPluginHttpMaxRedirects = 10;
inline constexpr int kPluginHttpTimeoutSeconds = 30;

// `request` is {"method"?, "url", "headers"?, "body"?}; the answer is compact JSON
// {"status": n, "headers": {lower-cased name: value}, "body": text}. Errors (the plug-in traps with
// them): "invalid request JSON: <reader's message>", "missing url",
// "http request failed: <why>" (a URL without a host, a refused address, an invalid header name, a
// connection or protocol error), "serialize response: <why>". A status outside 2xx is an answer.
Result<std::string> perform_plugin_http_request(std::string_view request, HttpClient& client,
                                                const AddressGuardOptions& guard);

}  // namespace qv::plugins
