#pragma once
// Small text helpers shared by the mirror's document builders.

#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.hpp"  // is_unicode_space, for the mirror's builders too

namespace qv::gateway::mirror {

// Decodes the UTF-8 code point at `i` and moves past it; an invalid byte gives U+FFFD and moves one.
char32_t next_code_point(std::string_view s, size_t& i);

// `text` without Unicode white space at either end: qv::trim_unicode, copied.
std::string trim_text(std::string_view text);

// The trimmed value, or empty when absent.
inline std::string trimmed_or_empty(const std::optional<std::string>& v) {
  return v ? trim_text(*v) : std::string();
}

// The value unchanged, or empty when absent.
inline std::string_view value_or_empty(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view();
}

}  // namespace qv::gateway::mirror
