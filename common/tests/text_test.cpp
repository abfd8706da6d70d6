#include <gtest/gtest.h>

#include "common/text.hpp"

namespace qv {
namespace {

TEST(Text, TrimAsciiRemovesOnlyAsciiWhiteSpaceAtTheEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"  a b  ", "a b"},
      {"\ttoken\n", "token"},
      {"a", "a"},
      // A no-break space is not ASCII white space: it stays.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in), c.want) << '"' << c.in << '"';
}

TEST(Text, AsciiCaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-Type: TEXT/Plain; Charset=UTF-8"),
            "content-type: text/plain; charset=utf-8");
  // Letters of other scripts and every other byte stay as they are, whatever the locale.
  EXPECT_EQ(ascii_lower("Ãrger @[`{ ÿ"), "Ãrger @[`{ ÿ");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('@'), '@');

  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"Web", "wEB", true},
      {"web", "webs", false}, {"@", "`", false},  // one bit apart, but not letters
      {"Ã", "Ã¤", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace qv
