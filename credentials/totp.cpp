/*
 * Turns a stored two-factor secret into time-based one-time codes. from_stored_secret() sends
 * otpauth URIs to from_uri() and other text to from_base32(), where from_uri() ends as well, so
 * digits, period and secret are checked in one place. code_at() relies on those checks when it
 * divides by the period and builds its modulus, and now() feeds it the system clock.
 */
#include "credentials/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::credentials {

namespace {

// Strict RFC 4648 Base32 without padding; the reason and byte offset of the first fault on failure.
Result<Bytes> base32_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Each symbol carries 5 bits, so a last group of 1, 3 or 6 symbols has one that completes no
  // byte: 3 symbols give 15 bits, one byte and 7 bits over. The offset reported is where that
  // group starts.
  const size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return fail("invalid length at {}", text.size() - rem);
  Bytes out;
  uint64_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos) return fail("invalid symbol at {}", i);
    buffer = (buffer << 5) | pos;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
      // Bits already written are masked off, leaving at most 7, so the buffer cannot overflow and
      // the last check sees just the leftovers.
      buffer &= (uint64_t{1} << bits) - 1;
    }
  }
  // MY decodes to 0x66 with two zero bits over; MZ gives the same byte with 01 over and is
  // refused, so a byte string has one spelling.
  if (bits > 0 && buffer != 0) return fail("non-zero trailing bits at {}", text.size() - 1);
  return out;
}

// A decimal unsigned number with at most one leading "+", as the standard number readers take it.
template <class T>
Result<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail("cannot parse integer from empty string");
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != s.data() + s.size()) return fail("invalid digit found in string");
  return value;
}

const EVP_MD* digest_of(TotpAlgorithm a) {
  switch (a) {
    case TotpAlgorithm::Sha1:
      return EVP_sha1();
    case TotpAlgorithm::Sha256:
      return EVP_sha256();
    case TotpAlgorithm::Sha512:
      return EVP_sha512();
  }
  return EVP_sha1();
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A broken escape such as %4 or %zz is not an error; the percent sign is copied as it stands.
    if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  // UTF-8 is judged after all escapes are joined, since one character may span several, as %C3%A9
  // does.
  return lossy_utf8(bytes);
}

Result<Totp> Totp::from_base32(std::string_view secret, TotpAlgorithm algorithm, uint32_t digits,
                               uint64_t period) {
  // The upper limit also keeps the modulus in code_at(), at most 100000000, within 32 bits.
  if (digits < 6 || digits > 8) return fail("TOTP digit count must be between 6 and 8");
  // A zero period would divide by zero in code_at().
  if (period == 0) return fail("TOTP period must be non-zero");
  std::string cleaned;
  // Going by character and not by byte drops a multi-byte space whole. Other odd characters are
  // kept for the decoder to refuse; its offsets count in the cleaned text, not in the input.
  for (const auto& ch : utf8_chars(secret)) {
    if (is_unicode_space(ch.code) || ch.code == U'-') continue;
    if (ch.code >= U'a' && ch.code <= U'z') {
      cleaned += static_cast<char>(ch.code - 32);
    } else {
      cleaned.append(secret.substr(ch.offset, ch.length));
    }
  }
  while (!cleaned.empty() && cleaned.back() == '=') cleaned.pop_back();
  if (cleaned.empty()) {
    wipe_string(cleaned);
    return fail("empty TOTP secret");
  }
  auto decoded = base32_decode(cleaned);
  // The copy is wiped before the result is tested, so success and failure both pass through the
  // wipe.
  wipe_string(cleaned);
  if (!decoded) return fail("TOTP secret is not valid base32: {}", decoded.error().message());
  Totp t;
  t.secret_ = SecretBytes(std::move(*decoded));
  t.algorithm_ = algorithm;
  t.digits_ = digits;
  t.period_ = period;
  return t;
}

Result<Totp> Totp::from_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = "otpauth://totp/";
  if (!uri.starts_with(kPrefix)) return fail("not an otpauth TOTP URI");
  std::string_view rest = uri.substr(kPrefix.size());
  auto q = rest.find('?');
  std::string_view label = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
  uint32_t digits = 6;
  uint64_t period = 30;
  std::optional<std::string> issuer_param;
  std::optional<std::string_view> secret;
  // A question mark lets the loop in even with an empty query; the break after the last part ends
  // it. A repeated key overwrites the earlier value.
  while (!query.empty() || q != std::string_view::npos) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) return fail("malformed otpauth parameter: {}", part);
      const std::string key = ascii_lower(part.substr(0, eq));
      std::string_view value = part.substr(eq + 1);
      if (key == "secret") {
        secret = value;
      } else if (key == "issuer") {
        issuer_param = percent_decode(value);
      } else if (key == "algorithm") {
        std::string upper(value);
        for (char& c : upper) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        if (upper == "SHA1") {
          algorithm = TotpAlgorithm::Sha1;
        } else if (upper == "SHA256") {
          algorithm = TotpAlgorithm::Sha256;
        } else if (upper == "SHA512") {
          algorithm = TotpAlgorithm::Sha512;
        } else {
          return fail("unsupported TOTP algorithm: {}", upper);
        }
      } else if (key == "digits") {
        auto n = parse_unsigned<uint32_t>(value);
        if (!n) return fail(std::move(n.error()).context("otpauth digits"));
        digits = *n;
      } else if (key == "period") {
        auto n = parse_unsigned<uint64_t>(value);
        if (!n) return fail(std::move(n.error()).context("otpauth period"));
        period = *n;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!secret) return fail("otpauth URI has no secret");

  std::optional<std::string> label_issuer;
  std::optional<std::string> account;
  std::string decoded = percent_decode(label);
  // The label is decoded before the split, so %3A separates issuer from account just as a plain
  // colon does.
  if (auto colon = decoded.find(':'); colon != std::string::npos) {
    label_issuer = std::string(trim_unicode(std::string_view(decoded).substr(0, colon)));
    std::string acc(trim_unicode(std::string_view(decoded).substr(colon + 1)));
    if (!acc.empty()) account = std::move(acc);
  } else if (!decoded.empty()) {
    account = decoded;
  }

  auto totp = from_base32(*secret, algorithm, digits, period);
  if (!totp) return totp;
  // An issuer parameter wins over the label even when it is empty, as the test is for presence.
  totp->issuer_ = issuer_param ? std::move(issuer_param) : std::move(label_issuer);
  totp->account_ = std::move(account);
  return totp;
}

Result<Totp> Totp::from_stored_secret(std::string_view stored) {
  std::string_view t = trim_unicode(stored);
  if (t.empty()) return fail("no TOTP secret");
  if (t.size() >= 10 && t.starts_with("otpauth://")) return from_uri(t);
  return from_base32(t, TotpAlgorithm::Sha1, 6, 30);
}

TotpCode Totp::code_at(uint64_t t) const {
  // At t = 59 with a period of 30 the counter is 1 and one second is left; at 60 it is 2 with 30
  // left.
  uint64_t counter = t / period_;
  uint8_t message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  const auto& key = secret_.bytes();
  // HMAC accepts an empty key; the secret is never empty here anyway.
  HMAC(digest_of(algorithm_), key.data(), static_cast<int>(key.size()), message, sizeof message, mac,
       &mac_len);
  // The last four bits pick the offset. The highest, 15, reads up to byte 18, inside even the 20
  // bytes of SHA-1.
  size_t offset = mac[mac_len - 1] & 0x0F;
  uint32_t number =
      ((mac[offset] & 0x7Fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  wipe_bytes(mac, sizeof mac);
  uint32_t modulus = 1;
  for (uint32_t i = 0; i < digits_; ++i) modulus *= 10;
  std::string code = std::to_string(number % modulus);
  // Leading zeros belong to the code: 42 with six digits becomes 000042.
  code.insert(0, digits_ - code.size(), '0');
  return {std::move(code), period_ - (t % period_), period_};
}

Result<TotpCode> Totp::now() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Cast to unsigned, a negative time would become a huge counter.
  if (since.count() < 0) return fail("system clock is before 1970");
  return code_at(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

}  // namespace qv::credentials
