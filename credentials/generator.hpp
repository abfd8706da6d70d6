#pragma once
// New random passwords from chosen character classes and passphrases from a built-in list of 274
// words. Every draw comes from the operating system's secure random source, uniform, without modulo
// bias. Results are SecretStrings.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "credentials/secret.hpp"

namespace qv::credentials {

struct PasswordOptions {
  uint64_t length = 0;
  bool lowercase = false;
  bool uppercase = false;
  bool digits = false;
  bool symbols = false;
  bool avoid_ambiguous = false;  // leaves out 0, 1, I, O, l and o
};

// Requests come from the network; these bounds keep one request from asking for gigabytes.
inline constexpr uint64_t kMaxPasswordLength = 1024;
inline constexpr uint64_t kMaxPassphraseWords = 64;
inline constexpr size_t kMaxSeparatorBytes = 16;

// Every enabled class occurs at least once, at a random place. Fails with no class enabled, a length
// below the number of enabled classes, or a length above kMaxPasswordLength.
Result<SecretString> generate_password(const PasswordOptions& options);

// `words` words (1 to kMaxPassphraseWords) joined by `separator` (at most kMaxSeparatorBytes bytes),
// each capitalised when asked; a word may repeat.
Result<SecretString> generate_passphrase(uint64_t words, std::string_view separator, bool capitalize);

// The word list, for tests and for the entropy estimate shown next to a passphrase.
const std::vector<std::string_view>& passphrase_words();

}  // namespace qv::credentials
