#include "gateway/src/mirror/text_util.hpp"

namespace qv::gateway::mirror {

// Decodes one UTF-8 code point at `i`; invalid bytes come back as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

std::string trim_text(std::string_view s) {
  // Nearly every id and name begins and ends with a visible ASCII character, which no space's encoding
  // contains: nothing to trim, and no need to decode the text to know it.
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return std::string(s);
  return std::string(trim_unicode(s));
}

}  // namespace qv::gateway::mirror
