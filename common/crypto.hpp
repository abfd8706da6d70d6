#pragma once
// Hashing and comparing secrets the same way everywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Each byte as two lower-case hex digits.
std::string hex_lower(const uint8_t* bytes, size_t size);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// SHA-256 of `bytes`: the 32 raw digest bytes.
std::string sha256(std::string_view bytes);
// SHA-256 of `bytes` in lower-case hex (64 digits).
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 of `data` under `key`: the 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
// The same in lower-case hex (64 digits).
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Equal lengths and equal bytes, in time that does not depend on where the bytes differ (the length
// itself is not hidden).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qv
