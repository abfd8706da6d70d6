/*
 * Converts 20 bytes to and from a 32-character code and derives a key from a typed one. Encoding
 * and decoding both move bits through a small accumulator, highest bits first, and 160 bits divide
 * evenly by 5 and by 8, so no padding is needed. Key derivation goes through the decoder, so
 * different spellings of one code give the same key.
 */
#include "credentials/recovery_code.hpp"

#include <fmt/format.h>

namespace qv::credentials::recovery {

namespace {

// The 5-bit value of a typed character, or -1.
int symbol_value(char32_t c) {
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  // The look-alikes are missing from the alphabet and must be mapped before the search. U is
  // missing too but has no mapping, so it gives -1.
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    if (static_cast<char32_t>(kAlphabet[i]) == c) return static_cast<int>(i);
  }
  return -1;
}

// Splits UTF-8 into characters, each kept with its bytes as typed; invalid bytes stand alone.
std::vector<std::pair<char32_t, std::string_view>> characters(std::string_view s) {
  std::vector<std::pair<char32_t, std::string_view>> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    // Non-ASCII characters share one placeholder that no symbol matches; their bytes are kept for
    // the error message.
    char32_t cp = b < 0x80 ? b : 0xFFFD;
    out.emplace_back(cp, s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string encode(const std::array<uint8_t, kCodeBytes>& bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // Old bits may overflow out of `acc` unnoticed, as at most 12 low bits are still needed. Bytes
    // FF 00 give 31, 28 and 0, so "ZW0", with one bit left over.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  return out;
}

std::string generate() {
  std::array<uint8_t, kCodeBytes> bytes{};
  fill_random(bytes);
  std::string code = format_groups(encode(bytes), 4);
  wipe(bytes);
  return code;
}

std::string format_groups(std::string_view text, size_t group) {
  std::string out;
  // `group` must not be zero, or the loop would never advance.
  for (size_t i = 0; i < text.size(); i += group) {
    if (i) out += '-';
    out += text.substr(i, group);
  }
  return out;
}

Result<std::array<uint8_t, kCodeBytes>> decode(std::string_view typed) {
  std::vector<std::pair<char32_t, std::string_view>> kept;
  for (const auto& c : characters(typed)) {
    if (c.first == '\t' || c.first == '\n' || c.first == '\r' || c.first == ' ' || c.first == '-' ||
        c.first == '_') {
      continue;
    }
    kept.push_back(c);
  }
  // This check also keeps `n` within `out`: 32 symbols of 5 bits fill exactly 20 bytes.
  if (kept.size() != kCodeChars) {
    return fail("a recovery code is {} characters; this one has {}", kCodeChars, kept.size());
  }
  std::array<uint8_t, kCodeBytes> out{};
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (const auto& [cp, text] : kept) {
    const int v = symbol_value(cp);
    if (v < 0) {
      return fail(
          Error(fmt::format("'{}' is not a valid recovery code character", text)).context("recovery code"));
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // The cast drops bits already used: "ZW" gives 1020 in 10 bits, and 1020 >> 2 is FF.
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  return out;
}

Result<SecretKey> derive_key(std::string_view typed) {
  auto bytes = decode(typed);
  if (!bytes) return fail(std::move(bytes.error()));
  Bytes okm =
      hkdf_sha256(*bytes, {},
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kLabelRecoveryCode.data()),
                                           kLabelRecoveryCode.size()),
                  SecretKey::kSize);
  // Each buffer is wiped only after the next step has consumed it.
  wipe(*bytes);
  SecretKey key(std::span<const uint8_t, SecretKey::kSize>(okm.data(), SecretKey::kSize));
  wipe(okm);
  return key;
}

SecretKey random_key() {
  return SecretKey::random();
}

}  // namespace qv::credentials::recovery
