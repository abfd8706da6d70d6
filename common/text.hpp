#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence, so cutting never leaves a broken character behind.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD; for
// output of child processes and other bytes of unknown encoding.
std::string lossy_utf8(std::string_view text);

// `text` without the ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
std::string_view trim_ascii(std::string_view text);

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

// The length of the longest prefix of `text` made of well-formed UTF-8 sequences: where the first
// broken one starts, or the whole size.
size_t utf8_valid_length(std::string_view text);
// ASCII letters in lower case; every other byte (UTF-8 sequences included) unchanged, whatever the
// process's locale.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// The value of a hex digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal once ASCII letters are folded to one case; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qv
