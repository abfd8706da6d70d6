/*
 * Checks the form of generated ids and how strictly is_uuid reads one. Generated values are
 * random, so the tests look at length, alphabet, the fixed digits and the absence of repeats,
 * while is_uuid gets a table of fixed texts.
 */
#include "common/ids.hpp"

#include <set>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Also true for an empty view, so callers check the length separately.
bool all_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Ids, UuidIsVersion4InLowerCaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(is_uuid(id)) << id;
    // In the 8-4-4-4-12 form the version digit is at 8+1+4+1 = 14 and the variant digit at 14+4+1
    // = 19; the variant's top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    std::string digits = id;
    std::erase(digits, '-');
    EXPECT_TRUE(all_lower_hex(digits)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, SimpleUuidIsThe32DigitsWithoutHyphens) {
  const std::string id = new_uuid_simple();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(all_lower_hex(id)) << id;
  // Same digits as above, moved forward by the hyphens before them: 14-2 = 12 and 19-3 = 16.
  EXPECT_EQ(id[12], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
  EXPECT_NE(new_uuid_simple(), new_uuid_simple());
}

TEST(Ids, RandomHexHasTwoDigitsPerByte) {
  EXPECT_EQ(random_hex(0), "");
  for (size_t n : {1u, 16u, 32u, 1000u}) {
    const std::string h = random_hex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_TRUE(all_lower_hex(h)) << h;
  }
  EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(Ids, IsUuidChecksTheHyphenatedShape) {
  struct Case {
    const char* text;
    bool want;
  };
  // Upper case is accepted although new_uuid writes lower case. A hyphen one place late is refused
  // even at the right total length.
  const Case cases[] = {
      {"6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6d", true},
      {"6F1C0D7E-3B0A-4C52-9A0E-1D2F3A4B5C6D", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"6f1c0d7e3b0a4c529a0e1d2f3a4b5c6d", false},
      {"6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6", false},
      {"6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6dd", false},
      {"6f1c0d7e-3b0a-4c52-9a0e_1d2f3a4b5c6d", false},
      {"6f1c0d7e3-b0a-4c52-9a0e-1d2f3a4b5c6d", false},
      {"6f1c0d7g-3b0a-4c52-9a0e-1d2f3a4b5c6d", false},
      {"{6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qv
