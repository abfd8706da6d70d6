#include <gtest/gtest.h>

#include <string>

#include "gateway/src/mirror/text_util.hpp"

namespace qv::gateway::mirror {
namespace {

TEST(MirrorText, TrimTextTakesUnicodeSpaceFromBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "alice"},
      {"a", "a"},
      {"", ""},
      {"  alice ", "alice"},
      {"\talice\n", "alice"},
      {"a b", "a b"},
      {"\xC2\xA0"
       "alice",
       "alice"},                                   // no-break space before
      {"alice\xE3\x80\x80", "alice"},              // ideographic space after
      {"x\xE2\x80\x83", "x"},                      // em space after a visible first byte
      {"\xE2\x80\x83x", "x"},                      // and before a visible last byte
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // letters outside ASCII are kept
      {"   ", ""},
      {"\x01"
       "a",
       "\x01"
       "a"},  // a control that is no space is kept
      {"\xA0"
       "a\x85",
       "\xA0"
       "a\x85"},  // stray bytes, no encoded spaces, are kept
      {"\xC2\x85"
       "a",
       "a"},  // an encoded next-line is a space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_text(in), want) << '"' << in << '"';
}

}  // namespace
}  // namespace qv::gateway::mirror
