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

}  // namespace
}  // namespace qv
