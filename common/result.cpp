/*
 * Turns an error's chain of messages into text, on one line or as the several lines shown when the
 * process ends.
 */
#include "common/result.hpp"

namespace qv {

const std::string& Error::message() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::string Error::joined() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::render() const {
  std::string out = "Error: " + message();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    // Two causes or more are numbered from 0, so chain_[1] is printed as "0: ".
    const bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += numbered ? fmt::format("\n    {}: {}", i - 1, chain_[i]) : "\n    " + chain_[i];
    }
  }
  return out;
}

}  // namespace qv
