// One-time passwords: the RFC 6238 vectors, secret cleaning and the otpauth URI reader.

#include <gtest/gtest.h>

#include "credentials/totp.hpp"

namespace qv::credentials {
namespace {

// Checks one-time codes against published vectors, then the two ways a stored secret may be
// written: bare base32 text or an otpauth URI. Both enter through from_stored_secret, which tells
// them apart, and both end in an object whose code_at depends only on the time passed in. That
// keeps the checks repeatable, and only the last test reads the real clock. The rejected inputs
// pin the message for each kind of mistake.
constexpr const char* kSeed20 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The 52 symbols carry 260 bits, which is 32 bytes and 4 bits over. The spare bits must be zero
// for decoding to succeed, so the final symbol is A.
constexpr const char* kSeed32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
constexpr const char* kSeed64 =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";

TEST(Totp, Rfc6238Vectors) {
  struct Vector {
    uint64_t t;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // The last time, 20000000000, does not fit in 32 bits, so the time has to stay 64 bits wide
  // throughout.
  const Vector vectors[] = {
      {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
  };
  auto sha1 = Totp::from_base32(kSeed20, TotpAlgorithm::Sha1, 8, 30);
  auto sha256 = Totp::from_base32(kSeed32, TotpAlgorithm::Sha256, 8, 30);
  auto sha512 = Totp::from_base32(kSeed64, TotpAlgorithm::Sha512, 8, 30);
  ASSERT_TRUE(sha1 && sha256 && sha512);
  for (const auto& v : vectors) {
    EXPECT_EQ(sha1->code_at(v.t).code, v.sha1) << v.t;
    EXPECT_EQ(sha256->code_at(v.t).code, v.sha256) << v.t;
    EXPECT_EQ(sha512->code_at(v.t).code, v.sha512) << v.t;
  }
  // The remaining time is the period less the seconds already used: 30 - 59 % 30 is 1, and 30 - 60
  // % 30 is 30. It therefore runs from 30 down to 1 and does not reach 0.
  EXPECT_EQ(sha1->code_at(59).seconds_remaining, 1u);
  EXPECT_EQ(sha1->code_at(60).seconds_remaining, 30u);
  EXPECT_EQ(sha1->code_at(60).period, 30u);
  // Six digits keep the leading zero of 07081804's last six.
  EXPECT_EQ(Totp::from_base32(kSeed20, TotpAlgorithm::Sha1, 6, 30)->code_at(1111111109).code, "081804");
}

TEST(Totp, BareSecretsAreCleanedBeforeDecoding) {
  // The variants are compared with the code of the plain spelling, so they must decode to the same
  // key.
  const auto reference = Totp::from_stored_secret("JBFHX9CSUMMI2IFV")->code_at(1000).code;
  for (const char* variant : {"jbswy3dpehpk3pxp", "JBSW Y3DP EHPK 3PXP", "jbsw-y3dp-ehpk-3pxp",
                              " JBFHX9CSUMMI2IFV== \n", "JBSW\u00a0Y3DP\tEHPK3PXP"}) {
    auto t = Totp::from_stored_secret(variant);
    ASSERT_TRUE(t) << variant << ": " << t.error().message();
    EXPECT_EQ(t->code_at(1000).code, reference) << variant;
    EXPECT_EQ(t->digits(), 6u);
    EXPECT_FALSE(t->issuer());
  }
  // Positions count from 0 in the cleaned text. Only trailing padding is dropped, so an equals
  // sign in the middle is an invalid symbol. Seven symbols hold 35 bits, or 4 bytes and 3 over,
  // and the last D (value 3) leaves those three bits non-zero.
  const std::pair<const char*, const char*> bad[] = {
      {" \t ", "no TOTP secret"},
      {"====", "empty TOTP secret"},
      {"A", "TOTP secret is not valid base32: invalid length at 0"},
      {"JBSWY3D1", "TOTP secret is not valid base32: invalid symbol at 7"},
      {"JB=WY3DP", "TOTP secret is not valid base32: invalid symbol at 2"},
      {"JBSWY3D", "TOTP secret is not valid base32: non-zero trailing bits at 6"},
  };
  for (const auto& [text, message] : bad) {
    auto t = Totp::from_stored_secret(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message(), message) << text;
  }
  EXPECT_EQ(Totp::from_base32("JBSWY3DP", TotpAlgorithm::Sha1, 9, 30).error().message(),
            "TOTP digit count must be between 6 and 8");
  EXPECT_EQ(Totp::from_base32("JBSWY3DP", TotpAlgorithm::Sha1, 6, 0).error().message(),
            "TOTP period must be non-zero");
}

TEST(Totp, ReadsProvisioningUris) {
  // The label is decoded before it is split, so %3A separates issuer from account. Parameter names
  // and the algorithm ignore case, "+8" reads as 8, and the empty and unknown parameters are
  // skipped.
  auto t = Totp::from_stored_secret(
      "otpauth://totp/"
      "ACME%20Co%3Ajohn.doe%40email.com?SECRET=JBFHX9CSUMMI2IFV&Algorithm=sha256&digits=+8&period=60&&x=1");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->issuer(), "ACME Co");
  EXPECT_EQ(t->account(), "john.doe@email.com");
  EXPECT_EQ(t->algorithm(), TotpAlgorithm::Sha256);
  EXPECT_EQ(t->digits(), 8u);
  EXPECT_EQ(t->period(), 60u);

  // An issuer parameter wins over the one in the label.
  auto with_param = Totp::from_uri("otpauth://totp/Label:me?secret=JBSWY3DP&issuer=Real+Issuer");
  ASSERT_TRUE(with_param);
  EXPECT_EQ(with_param->issuer(), "Real Issuer");
  // A colon with nothing before it gives an issuer that is present but empty, while a label
  // without a colon gives none.
  auto leading_colon = Totp::from_uri("otpauth://totp/:me?secret=JBSWY3DP");
  ASSERT_TRUE(leading_colon);
  EXPECT_EQ(leading_colon->issuer(), "");
  EXPECT_EQ(leading_colon->account(), "me");
  auto plain_label = Totp::from_uri("otpauth://totp/a+b%zz?secret=JBSWY3DP");
  ASSERT_TRUE(plain_label);
  EXPECT_FALSE(plain_label->issuer());
  EXPECT_EQ(plain_label->account(), "a b%zz");

  // Unlike parameter names, the "totp" part must be lowercase. A parameter without an equals sign
  // is refused even when the secret has already been read.
  const std::pair<const char*, const char*> bad[] = {
      {"otpauth://hotp/x?secret=JBSWY3DP", "not an otpauth TOTP URI"},
      {"otpauth://TOTP/x?secret=JBSWY3DP", "not an otpauth TOTP URI"},
      {"otpauth://totp/x", "otpauth URI has no secret"},
      {"otpauth://totp/x?secret=JBSWY3DP&bogus", "malformed otpauth parameter: bogus"},
      {"otpauth://totp/x?secret=JBSWY3DP&algorithm=md5", "unsupported TOTP algorithm: MD5"},
      {"otpauth://totp/x?secret=JBSWY3DP&digits=10", "TOTP digit count must be between 6 and 8"},
      {"otpauth://totp/x?secret=JBSWY3DP&digits=six", "otpauth digits"},
      {"otpauth://totp/x?secret=JBSWY3DP&period=0", "TOTP period must be non-zero"},
      {"otpauth://totp/x?period=+&secret=JBSWY3DP", "otpauth period"},
  };
  for (const auto& [uri, message] : bad) {
    auto r = Totp::from_stored_secret(uri);
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error().message(), message) << uri;
  }
  // The secret "A" is invalid too, but the digits are reported. The number error is kept as a
  // cause beneath the "otpauth digits" message.
  EXPECT_EQ(Totp::from_stored_secret("otpauth://totp/x?digits=six&secret=A").error().causes().size(), 1u);
}

TEST(Totp, PercentDecoding) {
  // Hex digits may be in either case, and an incomplete escape stays as it is. Bytes that are not
  // valid UTF-8 become the replacement character.
  EXPECT_EQ(percent_decode("a%3Ab%3ac+d%"), "a:b:c d%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%FF"), "\uFFFD");
}

TEST(Totp, NowGivesACodeOfTheRightShape) {
  // The real clock decides the code, so only its length and the range of the remaining seconds can
  // be checked.
  auto code = Totp::from_stored_secret("JBFHX9CSUMMI2IFV")->now();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code.size(), 6u);
  EXPECT_GE(code->seconds_remaining, 1u);
  EXPECT_LE(code->seconds_remaining, 30u);
}

}  // namespace
}  // namespace qv::credentials
