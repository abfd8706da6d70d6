#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226) from the text an item keeps in its
// "totpSecret": a bare Base32 secret or an otpauth://totp/ provisioning URI.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "credentials/vault_crypto.hpp"

namespace qv::credentials {

enum class TotpAlgorithm { Sha1, Sha256, Sha512 };

struct TotpCode {
  std::string code;            // exactly `digits` decimal digits, leading zeros kept
  uint64_t seconds_remaining;  // 1 ..= period
  uint64_t period;
};

class Totp {
 public:
  // The usual entry: trims the text; an "otpauth://" text goes to from_uri, anything else is a bare
  // secret with SHA1, 6 digits and 30 seconds.
  static Result<Totp> from_stored_secret(std::string_view stored);
  // Reads an otpauth://totp/ URI: label "issuer:account", parameters secret, issuer, algorithm,
  // digits and period (keys in any case).
  static Result<Totp> from_uri(std::string_view uri);
  // Checks digits (6 to 8) and period (non-zero), then decodes the secret: white space and "-" are
  // dropped, letters upper-cased, trailing "=" removed, and the rest must be strict RFC 4648 Base32.
  static Result<Totp> from_base32(std::string_view secret, TotpAlgorithm algorithm, uint32_t digits,
                                  uint64_t period);

  // The code at Unix time `unix_seconds`.
  TotpCode code_at(uint64_t unix_seconds) const;
  // The code now; fails only when the system clock stands before 1970.
  Result<TotpCode> now() const;

  const SecretBytes& secret() const { return secret_; }
  const std::optional<std::string>& issuer() const { return issuer_; }
  const std::optional<std::string>& account() const { return account_; }
  uint64_t period() const { return period_; }
  uint32_t digits() const { return digits_; }
  TotpAlgorithm algorithm() const { return algorithm_; }

 private:
  SecretBytes secret_;
  std::optional<std::string> issuer_;
  std::optional<std::string> account_;
  uint64_t period_ = 30;
  uint32_t digits_ = 6;
  TotpAlgorithm algorithm_ = TotpAlgorithm::Sha1;
};

// URI component decoding: "%XX" (either case) gives the byte, "+" a space, a "%" not followed by two
// hex digits stays literal; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace qv::credentials
