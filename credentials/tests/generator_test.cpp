// Password and passphrase generation: classes, guaranteed coverage, the word list and the caps.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "credentials/generator.hpp"

namespace qv::credentials {
namespace {

// Checks generated passwords and passphrases against the characters and words they may draw from,
// then pins the error text at the limits. Output is random, so the tests assert properties instead
// of fixed strings, and use long or repeated output where one lucky draw could hide a mistake. The
// helper passes a string when each of its characters is in the allowed list, so an empty string
// passes too.
bool only(std::string_view s, std::string_view allowed) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

TEST(Generator, PasswordsUseTheChosenClasses) {
  // Two hundred draws make a stray digit show: if all ten digits were equally likely, a run
  // without 0 or 1 would have a chance of 0.8^200, about 4e-20.
  auto digits = generate_password({.length = 200, .digits = true, .avoid_ambiguous = true});
  ASSERT_TRUE(digits);
  EXPECT_TRUE(only(digits->view(), "23456789")) << digits->view();

  auto lower = generate_password({.length = 64, .lowercase = true});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->size(), 64u);
  EXPECT_TRUE(only(lower->view(), "abcdefghijklmnopqrstuvwxyz"));

  // Four characters from four classes: one of each, in some order.
  for (int round = 0; round < 50; ++round) {
    auto p = generate_password(
        {.length = 4, .lowercase = true, .uppercase = true, .digits = true, .symbols = true});
    ASSERT_TRUE(p);
    std::string s(p->view());
    // Four independent draws from four equally likely classes would hit each class once in only 24
    // of 256 cases, so fifty passing rounds mean coverage is forced.
    EXPECT_EQ(std::count_if(s.begin(), s.end(), ::islower), 1) << s;
    EXPECT_EQ(std::count_if(s.begin(), s.end(), ::isupper), 1) << s;
    EXPECT_EQ(std::count_if(s.begin(), s.end(), ::isdigit), 1) << s;
    EXPECT_TRUE(
        only(s.substr(0),
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{};:,.?"));
  }
}

TEST(Generator, PasswordErrors) {
  // The class check comes before the length check, so length 0 without a class reports the class.
  // UINT64_MAX must be printed whole, which rules out narrowing or wraparound before the
  // comparison.
  const std::pair<PasswordOptions, const char*> cases[] = {
      {{.length = 10}, "at least one character class must be enabled"},
      {{.length = 0}, "at least one character class must be enabled"},
      {{.length = 3, .lowercase = true, .uppercase = true, .digits = true, .symbols = true},
       "length 3 is too short to include all 4 selected character classes"},
      {{.length = kMaxPasswordLength + 1, .lowercase = true},
       "length 1025 is too long; at most 1024 characters"},
      {{.length = UINT64_MAX, .lowercase = true},
       "length 18446744073709551615 is too long; at most 1024 characters"},
  };
  for (const auto& [options, message] : cases) {
    auto r = generate_password(options);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_TRUE(generate_password({.length = kMaxPasswordLength, .symbols = true}));
}

TEST(Generator, Passphrases) {
  const auto& words = passphrase_words();
  ASSERT_EQ(words.size(), 274u);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  const std::set<std::string_view> list(words.begin(), words.end());

  auto one = generate_passphrase(1, "-", false);
  ASSERT_TRUE(one);
  EXPECT_TRUE(list.count(one->view())) << one->view();

  auto three = generate_passphrase(3, "-", true);
  ASSERT_TRUE(three);
  std::string s(three->view());
  std::vector<std::string> parts;
  // For "Oak-Elm-Fir" the dashes at 3 and 7 give the first two parts. The last find returns npos,
  // and substr cuts the oversized count at the end of the string.
  for (size_t start = 0;;) {
    auto dash = s.find('-', start);
    parts.push_back(s.substr(start, dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  ASSERT_EQ(parts.size(), 3u) << s;
  for (auto& p : parts) {
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(p[0]))) << p;
    // The list is lowercase, so the capital is undone before the lookup.
    p[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
    EXPECT_TRUE(list.count(p)) << p;
  }
  auto joined = generate_passphrase(2, "", false);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(std::all_of(joined->view().begin(), joined->view().end(), ::islower));

  EXPECT_EQ(generate_passphrase(0, "-", false).error().message(),
            "passphrase must contain at least one word");
  EXPECT_EQ(generate_passphrase(kMaxPassphraseWords + 1, "-", false).error().message(),
            "passphrase may have at most 64 words");
  EXPECT_EQ(generate_passphrase(3, std::string(17, '-'), false).error().message(),
            "separator may be at most 16 bytes");
  // Both limits are inclusive and may be reached together.
  EXPECT_TRUE(generate_passphrase(kMaxPassphraseWords, std::string(16, '-'), false));
}

}  // namespace
}  // namespace qv::credentials
