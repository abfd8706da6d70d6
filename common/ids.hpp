#pragma once
// Random identifiers. All of them come from the OpenSSL CSPRNG; if it ever fails the process aborts,
// because a predictable id (session, token, record key) would be worse than stopping.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// A random (version 4) UUID in hyphenated lower-case form: "6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6d".
std::string new_uuid();

// The same kind of UUID as its 32 lower-case hex digits without hyphens.
std::string new_uuid_simple();

// `bytes` random bytes as 2 * `bytes` lower-case hex digits.
std::string random_hex(size_t bytes);

// True when `text` is a UUID in hyphenated form (8-4-4-4-12 hex digits, either case). Any version.
bool is_uuid(std::string_view text);

}  // namespace qv
