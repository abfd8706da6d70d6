/*
 * Trims, decodes, encodes and lower-cases UTF-8 text, and answers questions about single code
 * points. Two decoders serve different needs: trimming uses the lenient utf8_chars, which looks
 * only at the bit patterns of the bytes, while lower-casing uses decode_strict, which also refuses
 * overlong forms and surrogates. Both treat a byte they cannot use as an item of its own, so no
 * input is rejected. Case and letter questions beyond ASCII go to one shared C library locale, and
 * each function that asks it has a fallback for when it could not be opened.
 */
#include "common/unicode.hpp"

#include <locale.h>
#include <wctype.h>

namespace qv {

bool is_unicode_space(char32_t c) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed. The
  // zero-width space U+200B is not in the set.
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<Utf8Char> utf8_chars(std::string_view s) {
  std::vector<Utf8Char> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four.
    // A stray continuation byte or any other value counts as one.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // A cut-off or broken sequence gives up only its first byte, so the bytes after it are
    // examined afresh and the loop still moves on.
    if (!ok) len = 1;
    // The shift leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or
    // four bytes. E2 82 AC starts with 2, then becomes 0x82 and finally 0x20AC.
    char32_t code = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({i, len, code});
    i += len;
  }
  return out;
}

// The result is a view into the caller's bytes, so it is valid only as long as they are.
std::string_view trim_unicode(std::string_view text) {
  auto chars = utf8_chars(text);
  // A stray byte 0x85 or 0xA0 is no encoded NEL or no-break space: it is kept like any other.
  const auto space = [](const Utf8Char& c) {
    return (c.length > 1 || c.code < 0x80) && is_unicode_space(c.code);
  };
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && space(chars[begin])) ++begin;
  while (end > begin && space(chars[end - 1])) --end;
  if (begin == end) return text.substr(0, 0);
  size_t from = chars[begin].offset;
  size_t to = chars[end - 1].offset + chars[end - 1].length;
  return text.substr(from, to - from);
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  // Copied into a string of its own, because the view points into the argument.
  return std::string(t);
}

// Picks the shortest form that holds the value and puts six bits in each continuation byte: U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode simple case mappings of every script; opened
// once and kept for the life of the process.
locale_t utf8_ctype() {
  // A failed newlocale leaves a null handle for good, as it is not tried again; callers must test
  // for null before using it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Lies above U+10FFFF, so it cannot be mistaken for a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point of the well-formed UTF-8 sequence at `i` and its length; 0 bytes when the bytes
// there are not UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t decode_strict(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // C0 and C1 could only begin overlong two-byte forms, and bytes from F5 up only values past
  // U+10FFFF, so both are left out of the ranges.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Catches what the first byte alone does not reveal: E0 80 AF decodes to 0x2F, which fits in one
  // byte and is therefore refused.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool is_cased(char32_t cp) {
  const locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  const auto w = static_cast<wint_t>(cp);
  // A character that either mapping changes counts as cased even if it is in neither the
  // upper-case nor the lower-case class.
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// The common case-ignorable characters: word-internal punctuation and combining marks.
bool is_case_ignorable(char32_t cp) {
  return cp == '\'' || cp == '.' || cp == ':' || cp == '^' || cp == '`' || cp == 0xAD || cp == 0xB7 ||
         cp == 0x2019 || (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x483 && cp <= 0x489) ||
         (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

}  // namespace

char32_t unicode_simple_lower(char32_t c) {
  // ASCII is answered before the locale is asked for, so it works the same with or without it.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

char32_t unicode_simple_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  const locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

std::string unicode_lower(std::string_view text) {
  // The three vectors run in parallel, one entry per character or stray byte, so the sigma rule
  // can look both ways by index.
  std::vector<char32_t> cps;  // kInvalid for a byte that is not UTF-8, which is kept as it is
  std::vector<size_t> starts;
  std::vector<size_t> lens;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_strict(text, i, cp);
    if (len == 0) {
      cps.push_back(kInvalid);
      len = 1;
    } else {
      cps.push_back(cp);
    }
    starts.push_back(i);
    lens.push_back(len);
    i += len;
  }
  // Final sigma: a capital sigma after a cased letter and not before one ends a word.
  const auto cased_before = [&](size_t k) {
    // Walks back over ignorable characters to the nearest one that decides. An invalid byte or an
    // uncased character, such as a space, decides for no.
    while (k > 0) {
      const char32_t c = cps[--k];
      if (c != kInvalid && is_case_ignorable(c)) continue;
      return c != kInvalid && is_cased(c);
    }
    return false;
  };
  const auto cased_after = [&](size_t k) {
    while (++k < cps.size()) {
      const char32_t c = cps[k];
      if (c != kInvalid && is_case_ignorable(c)) continue;
      return c != kInvalid && is_cased(c);
    }
    return false;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < cps.size(); ++k) {
    const char32_t cp = cps[k];
    if (cp == kInvalid) {
      out.append(text.substr(starts[k], lens[k]));
    } else if (cp == 0x130) {
      // Handled apart because a simple mapping yields one character, and this one becomes two.
      out.push_back('i');
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {
      // In "ΟΔΟΣ" the last letter follows a cased one and nothing comes after it, so it becomes
      // U+03C2; in "ΣΟΦΟΣ" the first sigma has no letter before it and becomes U+03C3.
      append_utf8(out, cased_before(k) && !cased_after(k) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, unicode_simple_lower(cp));
    }
  }
  return out;
}

}  // namespace qv
