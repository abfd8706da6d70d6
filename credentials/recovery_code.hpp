#pragma once
// Recovery codes: 20 random bytes shown once as 32 characters of Crockford's Base32 in eight groups of
// four. Reading back forgives what people do when typing a code: case, spaces, dashes, underscores, and
// the look-alikes I/L (for 1) and O (for 0).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "credentials/vault_crypto.hpp"

namespace qv::credentials::recovery {

inline constexpr size_t kCodeBytes = 20;
inline constexpr size_t kCodeChars = 32;
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A new code in its display form (39 characters: eight groups of four joined by "-").
std::string generate();
// `text` cut into groups of `group` characters (the last may be shorter), joined by "-".
std::string format_groups(std::string_view text, size_t group);
// The 32 display characters of 20 bytes, without grouping.
std::string encode(const std::array<uint8_t, kCodeBytes>& bytes);
// The 20 bytes of a typed code.
Result<std::array<uint8_t, kCodeBytes>> decode(std::string_view typed);
// The recovery key of a typed code: HKDF-SHA256 of its 20 bytes under the recovery-code label.
Result<SecretKey> derive_key(std::string_view typed);
// Fresh key material for key-based unlock methods.
SecretKey random_key();

}  // namespace qv::credentials::recovery
