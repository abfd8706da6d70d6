/*
 * Cuts, repairs, checks and compares byte strings that may or may not be valid UTF-8. The decoding
 * functions pass ASCII directly and ask utf8_sequence_length about other bytes, where 0 means no
 * well-formed sequence starts there. Trimming and case folding touch ASCII only.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

#include "common/json/utf8.hpp"

namespace qv {

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than the limit, so text[cut] exists. With "aé" and a limit of 2, cut lands
  // on the second byte of é and steps back to 1, leaving "a".
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    size_t n = json::detail::utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so each broken byte gets its own U+FFFD and decoding can resume
      // at the very next one.
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  return out;
}

size_t utf8_valid_length(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      // Runs of ASCII, the bulk of most text, are passed eight bytes at a time.
      uint64_t word;
      while (i + sizeof word <= text.size()) {
        std::memcpy(&word, text.data() + i, sizeof word);
        // A set high bit marks a non-ASCII byte somewhere in the word; the steps below then find
        // it bytewise.
        if (word & 0x8080808080808080ull) break;
        i += sizeof word;
      }
      if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
      continue;
    }
    const size_t n = json::detail::utf8_sequence_length(text, i);
    if (n == 0) return i;
    i += n;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) {
  return utf8_valid_length(text) == text.size();
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Some other byte was found above, so the search from the end cannot fail.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace qv
