#pragma once
// Percent-encoding (and form decoding) of one URL component (a query value, a form field), so that text from
// outside can never add a parameter, a fragment or a path of its own.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX in upper-case hex.
std::string percent_encode_component(std::string_view text);

// One component of a form-encoded query or body decoded: '+' is a space, %XX its byte; a malformed
// escape stays as written.
std::string form_decode(std::string_view text);

// "k1=v1&k2=v2", each name and value percent-encoded: an application/x-www-form-urlencoded body.
std::string form_url_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace qv
