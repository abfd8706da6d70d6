/*
 * Turns zxcvbn's entropy estimate into a score, a label and advice. estimate_strength cuts the
 * password, has it matched against the built-in patterns and the caller's words, and converts the
 * resulting bits to a power of ten for score_of. For scores up to 2 it then picks the longest
 * match and lets warning_for word a warning about it. The match list belongs to the library and
 * must be freed after its last use.
 */
#include "credentials/strength.hpp"

#include <zxcvbn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "credentials/secret.hpp"

namespace qv::credentials {

namespace {

constexpr size_t kRatedChars = 100;

// Takes the exponent, not the guesses: 7.0 means 10^7 guesses, which is past 10^6+5 but below
// 10^8+5, so the score is 2.
uint8_t score_of(double guesses_log10) {
  // Thresholds on guesses: 10^3+5, 10^6+5, 10^8+5, 10^10+5.
  const double guesses = std::pow(10.0, guesses_log10);
  if (guesses < 1e3 + 5) return 0;
  if (guesses < 1e6 + 5) return 1;
  if (guesses < 1e8 + 5) return 2;
  if (guesses < 1e10 + 5) return 3;
  return 4;
}

// True when the token lies within one keyboard row in either direction: "REWQ" is lowered to
// "rewq", and its reverse "qwer" is found in the second row. Shifted symbols have rows of their
// own because lowering changes letters only.
bool is_straight_row(std::string_view token) {
  static constexpr std::string_view kRows[] = {"`1234567890-=", "qwertyuiop[]\\", "asdfghjkl;'",
                                               "zxcvbnm,./",    "~!@#$%^&*()_+",  "qwertyuiop{}|",
                                               "asdfghjkl:\"",  "zxcvbnm<>?"};
  std::string lower = ascii_lower(token);
  std::string reversed(lower.rbegin(), lower.rend());
  for (auto row : kRows) {
    if (row.find(lower) != std::string_view::npos || row.find(reversed) != std::string_view::npos)
      return true;
  }
  return false;
}

// The shortest unit whose repetition makes up `token` ("a" for "aaa", "abc" for "abcabc").
size_t repeat_unit(std::string_view token) {
  // Only divisors of the length can be units. For "abcabc", 1 and 2 fail on comparison and 3
  // holds; "abcd" has no shorter unit and gives 4.
  for (size_t p = 1; p <= token.size() / 2; ++p) {
    if (token.size() % p != 0) continue;
    bool ok = true;
    for (size_t i = p; ok && i < token.size(); ++i) ok = token[i] == token[i - p];
    if (ok) return p;
  }
  return token.size();
}

// `sole` says that the match is the only one found, so a dictionary hit is then the whole password
// and not just a part of it.
std::optional<std::string> warning_for(const ZxcMatch_t& m, std::string_view token, bool sole) {
  const double log10_guesses = m.Entrpy * std::log10(2.0);
  // A pattern repeated over the token ("abcabc", "aaaa") is flagged on top of its kind.
  if ((static_cast<int>(m.Type) & MULTIPLE_MATCH) != 0 || m.Type == REPEATS_MATCH) {
    if (repeat_unit(token) == 1) return "Repeats like \"aaa\" are easy to guess.";
    return "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\".";
  }
  // MULTIPLE_MATCH is a bit added to the kind. Flagged matches have returned above, so the plain
  // kinds compare equal here.
  switch (static_cast<int>(m.Type)) {
    case DICTIONARY_MATCH:
      if (sole) {
        // Entropy is in bits, so 2 to that power gives the rank: 3 bits is rank 8, in the top 10;
        // 6 bits is rank 64, in the top 100.
        const double rank = std::exp2(m.Entrpy);
        if (rank <= 10) return "This is a top-10 common password.";
        if (rank <= 100) return "This is a top-100 common password.";
        return "This is a very common password.";
      }
      // The limit is 10^4 guesses: 13 bits is about 3.9 and warns, 14 bits is about 4.2 and does
      // not.
      if (log10_guesses <= 4) return "This is similar to a commonly used password.";
      return std::nullopt;
    case DICT_LEET_MATCH:
      if (log10_guesses <= 4) return "This is similar to a commonly used password.";
      return std::nullopt;
    case SPATIAL_MATCH:
      if (is_straight_row(token)) return "Straight rows of keys are easy to guess.";
      return "Short keyboard patterns are easy to guess.";
    case SEQUENCE_MATCH:
      return "Sequences like abc or 6543 are easy to guess.";
    case YEAR_MATCH:
      return "Recent years are easy to guess.";
    case DATE_MATCH:
      return "Dates are often easy to guess.";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string_view strength_label(uint8_t score) {
  switch (score) {
    case 0:
      return "Very weak";
    case 1:
      return "Weak";
    case 2:
      return "Fair";
    case 3:
      return "Strong";
    default:
      return "Very strong";
  }
}

Strength estimate_strength(std::string_view password, const std::vector<std::string>& user_inputs) {
  // The estimator reads a C string: cut at the first NUL as well as at 100 characters.
  const std::string_view c_text = password.substr(0, password.find('\0'));
  auto chars = utf8_chars(c_text);
  // chars[100] is the first character left out; its byte offset ends the rated text without
  // splitting a character.
  const size_t end = chars.size() > kRatedChars ? chars[kRatedChars].offset : c_text.size();
  // The copy supplies the terminating NUL that the C interface needs, and it is wiped when the
  // function returns.
  SecretString rated(c_text.substr(0, end));

  Strength s;
  // Stays at minus infinity, the logarithm of zero guesses, when there is nothing to rate.
  double guesses_log10 = -std::numeric_limits<double>::infinity();
  if (!rated.empty()) {
    std::vector<const char*> dict;
    // The pointers borrow from user_inputs; the null pointer added after them ends the list.
    for (const auto& w : user_inputs) dict.push_back(w.c_str());
    dict.push_back(nullptr);
    ZxcMatch_t* info = nullptr;
    const double bits = ZxcvbnMatch(rated.c_str(), dict.data(), &info);
    guesses_log10 = bits * std::log10(2.0);
    s.score = score_of(guesses_log10);
    // Scores 3 and 4 leave both warning and suggestion unset.
    if (s.score <= 2) {
      // Advice in the manner of the usual estimator: about the longest pattern found.
      const ZxcMatch_t* longest = nullptr;
      size_t matches = 0;
      for (const ZxcMatch_t* m = info; m != nullptr; m = m->Next) {
        ++matches;
        // The strict comparison keeps the earliest of equally long matches.
        if (longest == nullptr || m->Length > longest->Length) longest = m;
      }
      if (longest != nullptr) {
        const std::string_view text = rated.view();
        // Negative values are raised to 0 before the cast, which would otherwise make them huge.
        // Begin is also capped at the size, since substr throws beyond it; an excessive length is
        // simply shortened.
        const size_t begin = std::min(static_cast<size_t>(std::max(longest->Begin, 0)), text.size());
        const auto token = text.substr(begin, static_cast<size_t>(std::max(longest->Length, 0)));
        s.warning = warning_for(*longest, token, matches == 1);
      }
      s.suggestion = "Add another word or two. Uncommon words are better.";
    }
    // `longest` points into this list, so it may be freed only after the warning is made. The call
    // sits outside the score check so that strong passwords release theirs too.
    ZxcvbnFreeInfo(info);
  } else {
    s.score = 0;
    s.suggestion = "Use a few words, avoid common phrases.";
  }
  s.label = std::string(strength_label(s.score));
  s.acceptable = s.score >= 3;
  char buf[32];
  // Rounds to a whole exponent, so 7.4 becomes "10^7".
  std::snprintf(buf, sizeof buf, "10^%.0f", guesses_log10);
  s.guessesLog10 = buf;
  return s;
}

}  // namespace qv::credentials

template <>
struct qv::json::RecordFields<qv::credentials::Strength> {
  using T = qv::credentials::Strength;
  static constexpr std::string_view name = "Strength";
  static constexpr auto fields =
      std::make_tuple(required("score", &T::score), required("label", &T::label),
                      required("acceptable", &T::acceptable), optional("suggestion", &T::suggestion),
                      optional("warning", &T::warning), required("guessesLog10", &T::guessesLog10));
};

QV_JSON_RECORD_CODEC(qv::credentials::Strength)
