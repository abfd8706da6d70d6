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

}  // namespace qv
