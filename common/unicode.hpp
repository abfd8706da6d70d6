#pragma once
// Small UTF-8 helpers for text people type (scope names, secrets, CSV fields, prompts, titles):
// white space is Unicode white space, as the users' other tools see it.

#include <cstddef>
#include <optional>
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
// Whether `text` is empty or only Unicode white space.
inline bool is_blank_unicode(std::string_view text) {
  return trim_unicode(text).empty();
}
// The trimmed text, or none for an absent or blank one.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

// `text` lower-cased by the Unicode mappings: every script's simple mappings, U+0130 to "i" plus a
// combining dot (so the dot is not lost), and a capital sigma that ends a word to the final form.
// Bytes that are not well-formed UTF-8 pass through unchanged.
std::string unicode_lower(std::string_view text);

// One character's simple case mapping (itself when it has none) and whether it is a letter or digit
// of any script. The C library's UTF-8 tables answer; without them only ASCII is known.
char32_t unicode_simple_lower(char32_t c);
char32_t unicode_simple_upper(char32_t c);
bool is_unicode_alnum(char32_t c);

// Appends the UTF-8 form of `code`.
void append_utf8(std::string& out, char32_t code);

}  // namespace qv
