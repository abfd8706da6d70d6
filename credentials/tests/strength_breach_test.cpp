// Strength estimates and the breached-password check, the range request against a fake service.

#include <cctype>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "credentials/breach.hpp"
#include "credentials/strength.hpp"
#include "testing/fake_http_server.hpp"

namespace qv::credentials {
namespace {

// Checks the strength estimate first, then the breach lookup from hashing through parsing to the
// HTTP request. The strength tests compare scores, advice and relative guess counts. The breach
// tests split a SHA-1 into a prefix and a suffix, search a range body for the suffix, and run the
// whole path against a local fake server that records the requests it gets. Failures come back as
// errors with fixed text, never as a count of zero.
TEST(Strength, ScoresLabelsAndAdvice) {
  auto empty = estimate_strength("");
  EXPECT_EQ(empty.score, 0);
  EXPECT_EQ(empty.label, "Very weak");
  EXPECT_FALSE(empty.acceptable);
  // The logarithm of zero guesses is minus infinity, and it is written out as text.
  EXPECT_EQ(empty.guessesLog10, "10^-inf");

  auto common = estimate_strength("password");
  EXPECT_EQ(common.score, 0);
  EXPECT_TRUE(common.warning && common.warning->find("common password") != std::string::npos)
      << *common.warning;
  EXPECT_EQ(common.suggestion, "Add another word or two. Uncommon words are better.");

  // Each password shows one pattern, so the wording tells which one was found: a keyboard row, a
  // repeated character, a repeated block, a sequence or a date.
  const std::pair<const char*, const char*> warnings[] = {
      {"mnbvcx", "Straight rows of keys are easy to guess."},
      {"aaaaaaa", "Repeats like \"aaa\" are easy to guess."},
      {"abcabcabc", "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\"."},
      {"abcdefgh", "Sequences like abc or 6543 are easy to guess."},
      {"13/05/1987", "Dates are often easy to guess."},
  };
  for (const auto& [password, warning] : warnings) {
    auto s = estimate_strength(password);
    EXPECT_LE(s.score, 2) << password;
    EXPECT_EQ(s.warning, warning) << password;
  }

  auto strong = estimate_strength("correct-Horse-battery-staple-93!x");
  EXPECT_GE(strong.score, 3);
  EXPECT_TRUE(strong.acceptable);
  const std::string strong_json = json::to_json(strong);
  // Unset advice is left out of the JSON and not written as null.
  EXPECT_EQ(strong_json.find("warning"), std::string::npos) << strong_json;
  EXPECT_EQ(strong_json.find("suggestion"), std::string::npos) << strong_json;
  EXPECT_TRUE(strong_json.starts_with("{\"score\":")) << strong_json;

  EXPECT_EQ(strength_label(2), "Fair");
  EXPECT_EQ(strength_label(3), "Strong");
  // A score above the scale still gets the top label.
  EXPECT_EQ(strength_label(9), "Very strong");
}

TEST(Strength, UserInputsCountAsADictionary) {
  const std::string name = "zorblaxian";
  auto without = estimate_strength(name + "1");
  auto with = estimate_strength(name + "1", {name});
  // The estimate is text such as "10^5.2", so cutting three characters leaves the exponent. A
  // smaller exponent means fewer guesses, which the supplied name must bring about.
  EXPECT_LT(std::stod(with.guessesLog10.substr(3)), std::stod(without.guessesLog10.substr(3)));
}

TEST(Strength, OnlyTheFirstHundredCharactersAreRated) {
  const std::string head(100, 'a');
  // The ten varied characters after the hundredth would raise the estimate if they were counted.
  EXPECT_EQ(estimate_strength(head).guessesLog10, estimate_strength(head + "Zq9!kP2@xL").guessesLog10);
}

TEST(Breach, PrefixAndSuffixOfTheSha1) {
  // The 40 uppercase hex digits split into 5 for the request and 35 that are compared locally. An
  // empty password is hashed like any other.
  auto [prefix, suffix] = breach_prefix_suffix("password");
  EXPECT_EQ(prefix, "5BAA6");
  EXPECT_EQ(suffix, "1E4C9B93F3F0682250B6CF8331B7EE68FD8");
  auto [p0, s0] = breach_prefix_suffix("");
  EXPECT_EQ(p0 + s0, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(Breach, CountInRange) {
  const std::string s = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";
  struct Case {
    std::string body;
    uint64_t count;
  };
  // The suffix matches in either case, and the number may have blanks or a plus sign around it.
  // The first matching line decides: ":x7" gives 0 although a later line says 5. A blank before
  // the colon makes the suffix differ, and a number too large for 64 bits gives 0.
  const Case cases[] = {
      {"0018A45C4D1DEF81644B54AB7F969B88D65:1\r\n" + s + ":3861493\r\n", 3861493},
      {"1e4c9b93f3f0682250b6cf8331b7ee68fd8:42", 42},
      {"junk\n" + s + ":  +7  \n", 7},
      {s + ":x7\n" + s + ":5\n", 0},
      {s + " :5\n", 0},
      {s + ":0\n", 0},
      {s + ":\n", 0},
      {s + ":99999999999999999999999\n", 0},
      {"", 0},
  };
  // The suffix passed in is trimmed, unlike the one in the body.
  for (const auto& c : cases) EXPECT_EQ(breach_count_in_range(c.body, "  " + s + " "), c.count) << c.body;
}

TEST(Breach, RangeRequestSendsOnlyThePrefix) {
  // Only the exact five-character path gets a body, so a request carrying more of the hash would
  // end in 404.
  test::FakeHttpServer server([](const test::FakeRequest& r) {
    if (r.target == "/range/5BAA6")
      return test::FakeResponse{200, "text/plain", "1E4C9B93F3F0682250B6CF8331B7EE68FD8:12\r\n"};
    return test::FakeResponse{404, "text/plain", ""};
  });
  // The prefix is appended directly to the base address, so the closing slash is needed.
  BreachServiceOptions options{.base_url = server.base_url() + "/range/"};
  auto count = breach_count(options, "password");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 12u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers["add-padding"], "true");
  EXPECT_TRUE(requests[0].body.empty());

  // This password hashes to another prefix, which the server answers with 404. That must be an
  // error, since a count of 0 would say the password was not found.
  auto clean = breach_count(options, "a password nobody has");
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error().message(), "breach check: the range service answered 404");
  EXPECT_EQ(breach_count({}, "x").error().message(), "breach check: no range service configured");
  // The body for this prefix is 40 bytes: 35 of suffix, 3 for ":12" and 2 for the line end. The
  // limit of 8 refuses it and does not cut it short.
  auto limited =
      fetch_breach_range({.base_url = server.base_url() + "/range/", .max_body_bytes = 8}, "5BAA6");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "breach check: the range answer exceeds 8 bytes");
}

TEST(Breach, OneClientAcceptsEverySuccessStatusAndNamesItself) {
  test::FakeHttpServer server([](const test::FakeRequest& r) {
    if (r.target == "/range/AAAAA") return test::FakeResponse{203, "text/plain", "X:1"};
    if (r.target == "/range/BBBBB") return test::FakeResponse{500, "text/plain", "down"};
    return test::FakeResponse{200, "text/plain", "Y:2"};
  });
  // The same client is used after a failed fetch, so an error answer must not spoil later
  // requests. Status 203 counts as success just like 200.
  BreachRangeClient client({.base_url = server.base_url() + "/range/"});
  EXPECT_EQ(*client.fetch("AAAAA"), "X:1");
  EXPECT_EQ(client.fetch("BBBBB").error().message(), "breach check: the range service answered 500");
  EXPECT_EQ(*client.fetch("CCCCC"), "Y:2");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (auto& r : requests) {
    EXPECT_EQ(r.headers["user-agent"], "Quorvessan-Vault");
    EXPECT_EQ(r.headers["add-padding"], "true");
  }
}

}  // namespace
}  // namespace qv::credentials
