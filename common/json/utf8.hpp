#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv::json::detail {

// The high bit of each of the eight bytes of `x` that JSON text treats specially inside a string:
// below 0x20, a quote, a backslash, or with its high bit set. A borrow can mark a byte after a
// special one falsely, never one before it, so the lowest mark is exact.
inline uint64_t special_bytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t quote = x ^ (kOnes * '"');
  const uint64_t backslash = x ^ (kOnes * '\\');
  const uint64_t special =
      ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | x;
  return special & kHighs;
}

// Where in the word loaded from memory the first marked byte lies.
inline size_t first_marked_byte(uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(marks)) / 8;
  }
}

// The index of the first byte at or after `i` that JSON text treats specially inside a string (a
// quote, a backslash, a control character or any byte of a multi-byte sequence); s.size() when
// there is none. Eight bytes are checked at a time, as most text is plain; the last few are checked
// as one word too, padded with spaces, since most strings (keys, ids, names) end in fewer than
// eight. Landing on the byte itself, not on its word, spares the callers a byte-by-byte walk to it.
inline size_t skip_plain_ascii(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (const uint64_t marks = special_bytes(x)) return i + first_marked_byte(marks);
    i += 8;
  }
  if (i < s.size()) {
    uint64_t x = 0x2020202020202020ULL;
    std::memcpy(&x, s.data() + i, s.size() - i);
    if (const uint64_t marks = special_bytes(x)) return i + first_marked_byte(marks);
    return s.size();
  }
  return i;
}

// Length of the well-formed UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF included).
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace qv::json::detail
