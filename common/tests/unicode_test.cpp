#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Unicode, LowerCaseFollowsTheUnicodeMappings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Anthropic", "anthropic"},
      {"ÀÉÎÕÜ Ñ", "àéîõü ñ"},
      {"ΑΒΓ", "αβγ"},
      {"ОЛЛАМА", "оллама"},
      {"ẞ", "ß"},
      {"ԱՐԱՄ ĀŁŒ Ǆ", "արամ āłœ ǆ"},              // scripts and letters beyond Latin-1, Greek and Cyrillic
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the basic plane
      {"İstanbul", "i\xCC\x87stanbul"},          // the dot survives as a combining mark
      {"ΟΔΟΣ", "οδος"},                          // sigma at the end of a word takes its final form
      {"ΣΑ Σ", "σα σ"},                          // ... but not at the start or standing alone
      {"ΟΔΟΣ.", "οδος."},
      {"ab\xFF"
       "C",
       "ab\xFF"
       "c"},  // a stray byte passes through unchanged
      {"\xC0\x80"
       "A\xED\xA0\x80",
       "\xC0\x80"
       "a\xED\xA0\x80"},  // so do overlong forms and surrogates: they are not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(Unicode, OneCharacterMappingsAndLetters) {
  EXPECT_EQ(unicode_simple_lower(U'Ä'), U'ä');
  EXPECT_EQ(unicode_simple_upper(U'ä'), U'Ä');
  EXPECT_EQ(unicode_simple_upper(U'ǆ'), U'Ǆ');
  EXPECT_EQ(unicode_simple_upper(U'1'), U'1');
  EXPECT_TRUE(is_unicode_alnum(U'ж'));
  EXPECT_TRUE(is_unicode_alnum(U'٣'));  // an Arabic-Indic digit
  EXPECT_FALSE(is_unicode_alnum(U'-'));
  EXPECT_FALSE(is_unicode_alnum(U'—'));
}

}  // namespace
}  // namespace qv
