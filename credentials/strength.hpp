#pragma once
// A password's strength on the usual 0-4 scale, from a pattern-matching estimate of the guesses an
// attacker needs (dictionary words, keyboard patterns, repeats, sequences, dates), with a label and
// the estimator-style advice. Looks at the first 100 characters only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"

namespace qv::credentials {

struct Strength {
  uint8_t score = 0;        // 0 ..= 4
  std::string label;        // "Very weak", "Weak", "Fair", "Strong", "Very strong"
  bool acceptable = false;  // score >= 3
  std::optional<std::string> suggestion;
  std::optional<std::string> warning;
  std::string guessesLog10;  // "10^7"
};

// "Very weak" .. "Very strong"; a score above 3 is "Very strong".
std::string_view strength_label(uint8_t score);

// Rates `password`; `user_inputs` are words the user is known to use (name, e-mail), treated as a
// dictionary of their own. Never fails.
Strength estimate_strength(std::string_view password, const std::vector<std::string>& user_inputs = {});

}  // namespace qv::credentials

QV_JSON_CODEC(qv::credentials::Strength);
