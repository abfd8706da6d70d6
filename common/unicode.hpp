#pragma once
// Small UTF-8 helpers for text people type (scope names, secrets, CSV fields, prompts, titles):
// white space is Unicode white space, as the users' other tools see it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

bool is_unicode_space(char32_t c);

// One character of a UTF-8 text: where it starts, how many bytes it takes and its code point. A byte
// that does not start a well-formed sequence counts as one character of its own.
struct Utf8Char {
  size_t offset;
  size_t length;
  char32_t code;
};
std::vector<Utf8Char> utf8_chars(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// Unicode lower case of the letters this system's users type in header names and such: ASCII,
// Latin-1, Greek and Cyrillic; everything else is kept.
std::string to_lower_unicode(std::string_view text);

// Appends the UTF-8 form of `code`.
void append_utf8(std::string& out, char32_t code);

}  // namespace qv
