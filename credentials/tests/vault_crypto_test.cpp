/*
 * Checks the vault's cryptographic building blocks without creating a vault file: HKDF, sealing,
 * Base64, the password KDF, sealed boxes, their JSON records and recovery codes. Known vectors and
 * exact sizes pin the formats, so a change that would make stored data unreadable shows up here.
 * The other tests run a round trip and then damage one input at a time. Errors are compared by
 * their message text, mostly as a whole, so rewording a message breaks these tests too.
 */
#include "credentials/vault_crypto.hpp"

#include <gtest/gtest.h>

#include "credentials/recovery_code.hpp"

namespace qv::credentials {
namespace {

// Reads two digits per byte, so "0b0c" gives {0x0b, 0x0c}. An odd digit at the end is dropped, and
// a pair that does not start with a hex digit makes std::stoi throw.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Small costs keep the suite fast; one test below runs the recommended ones.
KdfParams cheap_params() {
  // Starting from the recommended set keeps the algorithm name and a valid 16-byte salt; the three
  // costs are all that is lowered.
  KdfParams p = KdfParams::recommended();
  // Argon2 needs at least 8 KiB per lane, so 64 is enough for the single lane set below.
  p.m_cost = 64;
  p.t_cost = 1;
  p.p_cost = 1;
  return p;
}

// Gives a predictable 32-byte key: equal fills give equal keys, and a different fill stands for
// somebody else's key.
SecretKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return SecretKey(b);
}

TEST(VaultCrypto, HkdfMatchesRfc5869Vectors) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    size_t length;
    const char* okm;
  };
  // Output lengths cross the 32-byte SHA-256 block on purpose: 42 bytes take two expansion rounds
  // (32 + 10) and 82 take three (32 + 32 + 18), so chaining and the cut of the last block are both
  // exercised. Long inputs are split into adjacent literals, which the compiler joins before hex()
  // sees them.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313"
       "2333435"
       "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919"
       "2939495"
       "969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e"
       "2e3e4e5"
       "e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "5600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hkdf_sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length), hex(c.okm)) << c.okm;
  }
}

// Pins how a subkey is made: the key is the input material, the label goes in as the info
// argument, and the salt is 32 zero bytes, which is how HKDF treats an absent salt for SHA-256.
// Changing any of these would give other subkeys, and data sealed under the old ones would no
// longer open.
TEST(VaultCrypto, SubkeyIsHkdfWithoutSaltUnderTheLabel) {
  const SecretKey k = key_of(7);
  const std::string_view label = kLabelPayload;
  Bytes expected = hkdf_sha256(k.bytes(), Bytes(32, 0), Bytes(label.begin(), label.end()), 32);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), k.derive_subkey(label).bytes().begin()));
  // Different labels must separate the keys, otherwise a payload key would also open exports.
  EXPECT_FALSE(
      std::ranges::equal(k.derive_subkey(kLabelPayload).bytes(), k.derive_subkey(kLabelExport).bytes()));
}

TEST(VaultCrypto, SealOpenRoundTripsAndSizes) {
  const SecretKey k = key_of(1);
  auto empty = seal(k, std::string_view());
  ASSERT_TRUE(empty);
  // Sizes show the layout: a 12-byte nonce is 16 Base64 characters, and sealing nothing still
  // leaves a 16-byte tag, which is 24.
  EXPECT_EQ(empty->nonce_b64.size(), 16u);
  EXPECT_EQ(empty->ciphertext_b64.size(), 24u);
  auto opened = open(k, *empty);
  ASSERT_TRUE(opened);
  // An empty plaintext has to come back as a successful empty result, not as an error.
  EXPECT_EQ(opened->size(), 0u);

  auto wrapped = wrap_key(k, key_of(9));
  ASSERT_TRUE(wrapped);
  // A wrapped key is 32 key bytes plus the 16-byte tag, 48 in all, hence 64 characters.
  EXPECT_EQ(wrapped->ciphertext_b64.size(), 64u);
  auto unwrapped = unwrap_key(k, *wrapped);
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(std::ranges::equal(unwrapped->bytes(), key_of(9).bytes()));

  // Equal text sealed twice under one key must look different, so each call needs a new nonce; a
  // repeated one would reveal that the contents match.
  auto a = seal(k, std::string_view("same"));
  auto b = seal(k, std::string_view("same"));
  EXPECT_NE(a->nonce_b64, b->nonce_b64);
  EXPECT_NE(a->ciphertext_b64, b->ciphertext_b64);
  EXPECT_EQ(open(k, *a)->view(), "same");
}

TEST(VaultCrypto, OpenRefusesWrongKeyAndAlteredData) {
  const SecretKey k = key_of(1);
  Sealed s = *seal(k, std::string_view("secret text"));
  // A wrong key, a changed byte and a truncated ciphertext share this one message, so the caller
  // cannot tell which of them happened.
  const std::string decryption = "decryption failed (wrong password, or the data was modified)";
  EXPECT_EQ(open(key_of(2), s).error().message(), decryption);

  Bytes ct = *base64_decode(s.ciphertext_b64);
  // Flips a single bit; the text stays valid Base64 of the same length, so the authentication tag
  // is what has to catch it.
  ct[0] ^= 1;
  EXPECT_EQ(open(k, Sealed{s.nonce_b64, base64_encode(ct)}).error().message(), decryption);
  // Fifteen bytes cannot even hold the 16-byte tag, so this covers input shorter than the smallest
  // possible ciphertext.
  EXPECT_EQ(open(k, Sealed{s.nonce_b64, base64_encode(Bytes(15, 0))}).error().message(), decryption);
  // Eleven and thirteen sit on either side of the required 12 bytes. The length has its own
  // message because it is a malformed record rather than a failed decryption.
  EXPECT_EQ(open(k, Sealed{base64_encode(Bytes(11, 0)), s.ciphertext_b64}).error().message(),
            "vault nonce has wrong length");
  EXPECT_EQ(open(k, Sealed{base64_encode(Bytes(13, 0)), s.ciphertext_b64}).error().message(),
            "vault nonce has wrong length");
  // This text was sealed with the right key and decrypts properly, but 16 bytes are not a 32-byte
  // key. The length must therefore be checked after opening as well.
  EXPECT_EQ(unwrap_key(k, *seal(k, Bytes(16, 3))).error().message(), "unwrapped key has wrong length");

  std::string unpadded = s.ciphertext_b64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  if (unpadded != s.ciphertext_b64) {
    EXPECT_EQ(open(k, Sealed{s.nonce_b64, unpadded}).error().message(), "decode ciphertext");
  }
  std::string nonce = s.nonce_b64;
  // The asterisk is outside the Base64 alphabet while the text keeps its 16 characters, so
  // decoding fails before the nonce length matters.
  nonce[3] = '*';
  EXPECT_EQ(open(k, Sealed{nonce, s.ciphertext_b64}).error().message(), "decode nonce");
}

TEST(VaultCrypto, Base64AcceptsOnlyCanonicalPaddedText) {
  EXPECT_EQ(base64_encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_EQ(*base64_decode("Zm9vYg=="), (Bytes{'f', 'o', 'o', 'b'}));
  EXPECT_EQ(*base64_decode(""), Bytes{});
  // Each entry breaks one rule: missing or excess padding, padding in the middle, whitespace, or a
  // symbol from the URL-safe alphabet. In "Zm9vYh==" the final h sets a spare bit that g leaves at
  // zero; accepting it would give the same bytes two spellings.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9vYh==", "Zm9v Yg==", "Zm9vYg==\n",
                          "Zm=vYg==", "Zm9vYg===", "Zm9-Yg==", "===="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Every length round-trips, each remainder of three included, and every byte value.
  Bytes all(300);
  // Since 7 shares no factor with 256, the first 256 elements take each byte value exactly once.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t n = 0; n <= all.size(); ++n) {
    const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = base64_encode(part);
    // Length is rounded up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(*base64_decode(text), part) << n;
  }
  // The symbol is reported as its character code, 33 for '!', and the offset counts from zero.
  EXPECT_EQ(base64_decode("Zm9v!g==").error().message(), "invalid Base64 symbol 33 at offset 4");
}

// The first half checks what the derived key depends on, the second that each bad parameter gets
// its own message.
TEST(VaultCrypto, KdfIsDeterministicAndChecksItsParameters) {
  const KdfParams p = cheap_params();
  EXPECT_EQ(p.algorithm, "argon2id");
  EXPECT_EQ(base64_decode(p.salt_b64)->size(), 16u);
  auto a = p.derive("correct horse");
  auto b = p.derive("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::ranges::equal(a->bytes(), b->bytes()));
  // A new salt must change the key even though the password and costs stay the same.
  EXPECT_FALSE(std::ranges::equal(a->bytes(), p.with_fresh_salt().derive("correct horse")->bytes()));
  // The trailing space counts: passwords are used as typed, without trimming.
  EXPECT_FALSE(std::ranges::equal(a->bytes(), p.derive("correct horse ")->bytes()));

  // One bad edit to otherwise valid parameters, and the exact error it must produce.
  struct Case {
    std::function<void(KdfParams&)> change;
    std::string message;
  };
  // Limits are probed one step outside where possible: 17 against 16 passes or threads, and one
  // KiB over 1048576. Sixteen KiB is too small for four lanes, which need 4 * 8 = 32. The
  // 17-thread row also raises the memory to 1024, above the 136 those lanes need, so the thread
  // limit is the one that fails. "AAAAAA==" decodes to 4 bytes and is too short, while the
  // unpadded form already fails to decode.
  const Case cases[] = {
      {[](KdfParams& q) { q.algorithm = "Argon2id"; }, "unsupported vault KDF algorithm: Argon2id"},
      {[](KdfParams& q) { q.p_cost = 0; }, "invalid argon2 params: not enough threads"},
      {[](KdfParams& q) { q.m_cost = 16, q.p_cost = 4; }, "invalid argon2 params: memory cost is too small"},
      {[](KdfParams& q) { q.t_cost = 0; }, "invalid argon2 params: time cost is too small"},
      {[](KdfParams& q) { q.salt_b64 = "AAAAAA=="; },
       "argon2: salt is too short (4 bytes; 16 to 64 are accepted)"},
      {[](KdfParams& q) { q.salt_b64 = base64_encode(Bytes(65, 1)); },
       "argon2: salt is too long (65 bytes; 16 to 64 are accepted)"},
      {[](KdfParams& q) { q.m_cost = 1024 * 1024 + 1; },
       "invalid argon2 params: memory cost is too large (at most 1048576 KiB)"},
      {[](KdfParams& q) { q.t_cost = 17; }, "invalid argon2 params: time cost is too large (at most 16)"},
      {[](KdfParams& q) { q.p_cost = 17, q.m_cost = 1024; },
       "invalid argon2 params: too many threads (at most 16)"},
      {[](KdfParams& q) { q.salt_b64 = "AAAAAA"; }, "decode vault KDF salt"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so one bad value cannot leak into the next case.
    KdfParams q = p;
    c.change(q);
    auto r = q.derive("pw");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(VaultCrypto, RecommendedParametersDeriveARealKey) {
  const KdfParams p = KdfParams::recommended();
  // The cost is in KiB, so this is 64 MiB. Weakening the defaults has to fail here.
  EXPECT_EQ(p.m_cost, 65536u);
  EXPECT_EQ(p.t_cost, 3u);
  EXPECT_EQ(p.p_cost, 4u);
  ASSERT_TRUE(p.derive("a real master password"));
}

TEST(VaultCrypto, SealedBoxOpensOnlyForItsRecipient) {
  const KeyPair alice = KeyPair::generate();
  const KeyPair bob = KeyPair::generate();
  // A 32-byte public key is 44 characters in Base64.
  EXPECT_EQ(alice.public_key_b64().size(), 44u);
  // The public half must be recomputable from the private one, because unlocking compares the two.
  EXPECT_EQ(KeyPair::from_private(alice.private_key).public_key, alice.public_key);

  auto box = seal_to_public(alice.public_key_b64(), Bytes{1, 2, 3});
  ASSERT_TRUE(box);
  EXPECT_EQ(open_from_private(alice, *box)->bytes(), (Bytes{1, 2, 3}));
  const std::string decryption = "decryption failed (wrong password, or the data was modified)";
  EXPECT_EQ(open_from_private(bob, *box).error().message(), decryption);
  SealedBox swapped = *box;
  // Bob's key is a well-formed 32-byte key, so it passes the length check and the box has to fail
  // at decryption.
  swapped.ephemeral_public_b64 = bob.public_key_b64();
  EXPECT_EQ(open_from_private(alice, swapped).error().message(), decryption);

  // Decoding and length are separate steps with separate messages: 31 bytes decode but do not fit,
  // while the text with a space does not decode at all.
  EXPECT_EQ(seal_to_public(base64_encode(Bytes(31, 1)), Bytes{}).error().message(),
            "recipient public key must be 32 bytes");
  EXPECT_EQ(seal_to_public("not base64", Bytes{}).error().message(), "decode recipient public key");
  SealedBox short_key = *box;
  short_key.ephemeral_public_b64 = base64_encode(Bytes(16, 1));
  EXPECT_EQ(open_from_private(alice, short_key).error().message(), "ephemeral public key must be 32 bytes");

  const Bytes ctx = sealed_box_context(alice.public_key, bob.public_key);
  // The context is as long as the label plus two 32-byte public keys.
  EXPECT_EQ(ctx.size(), kLabelSealedBox.size() + 64);
}

TEST(VaultCrypto, RecordsReadStrictlyAndWriteInOrder) {
  EXPECT_EQ(json::to_json(Sealed{"bm9uY2U=", "Y3Q="}), R"({"nonce_b64":"bm9uY2U=","ciphertext_b64":"Y3Q="})");
  // Two things are odd in this record, and the error must name the absent field rather than the
  // extra one.
  auto missing = json::from_json<Sealed>(R"({"ciphertext_b64":"x","extra":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `nonce_b64`"), std::string::npos);
  // A repeated field is refused instead of letting the first or last value win.
  auto twice = json::from_json<Sealed>(R"({"nonce_b64":"a","nonce_b64":"b","ciphertext_b64":"c"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field `nonce_b64`"), std::string::npos);
  auto wrong = json::from_json<KdfParams>("5");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("expected struct KdfParams"), std::string::npos);
  // Reading checks the shape and not the values: "s" is no valid salt, yet it parses and is
  // written back unchanged. derive() is where values are checked.
  auto kdf = json::from_json<KdfParams>(
      R"({"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1,"salt_b64":"s"})");
  ASSERT_TRUE(kdf);
  EXPECT_EQ(json::to_json(*kdf),
            R"({"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1,"salt_b64":"s"})");
}

TEST(RecoveryCode, GeneratedCodeHasEightGroupsAndDecodesBack) {
  const std::string code = recovery::generate();
  // Thirty-two characters in eight groups of four need seven hyphens, 39 in all, at indexes 4, 9
  // and so on up to 34.
  ASSERT_EQ(code.size(), 39u);
  for (size_t i = 0; i < code.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(code[i], '-');
    } else {
      EXPECT_NE(recovery::kAlphabet.find(code[i]), std::string_view::npos) << code;
    }
  }
  // Twenty bytes are 160 bits, exactly 32 characters of 5 bits, so no padding is needed.
  std::array<uint8_t, 20> bytes{};
  // The largest value is 19 * 13 + 7 = 254, so nothing wraps.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 7);
  EXPECT_EQ(*recovery::decode(recovery::format_groups(recovery::encode(bytes), 4)), bytes);
  // A short last group is kept as it is, with no hyphen after it.
  EXPECT_EQ(recovery::format_groups("ABCDEFGHJK", 4), "ABCD-EFGH-JK");
}

TEST(RecoveryCode, TypingVariantsGiveTheSameKey) {
  // Uses all 32 symbols once, so a variant that misreads any of them changes the key.
  const std::string code = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ";
  const auto key = recovery::derive_key(code);
  ASSERT_TRUE(key);
  // Case, spaces, underscores, a final newline and the letter O for zero are typing differences.
  // The key must come from the normalized code, not from the typed text.
  for (const char* typed :
       {"0123456789abcdefghjkmnpqrstvwxyz", "0123 4567 89AB CDEF GHJK MNPQ RSTV WXYZ",
        "0123_4567_89ab_cdef_ghjk_mnpq_rstv_wxyz\n", "O123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ",
        "o123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ"}) {
    auto k = recovery::derive_key(typed);
    ASSERT_TRUE(k) << typed;
    EXPECT_TRUE(std::ranges::equal(k->bytes(), key->bytes())) << typed;
  }
  const std::string ones = "1111-1111-1111-1111-1111-1111-1111-1111";
  for (const char* typed :
       {"IIII-IIII-IIII-IIII-IIII-IIII-IIII-IIII", "iiii-LLLL-llll-1111-1111-1111-1111-1111"}) {
    EXPECT_EQ(*recovery::decode(typed), *recovery::decode(ones)) << typed;
  }
}

TEST(RecoveryCode, MalformedCodesNameTheProblem) {
  struct Case {
    std::string typed;
    std::string message;
    std::string cause;
  };
  // U has no digit it could stand for, so it is refused, and the message repeats the case that was
  // typed. The accented letter takes two bytes and must be named whole; that code has 33 bytes
  // without its hyphens, yet the character is reported and not the length. Its literal is split
  // because a hex escape would otherwise swallow the digits that follow.
  const Case cases[] = {
      {"", "a recovery code is 32 characters; this one has 0", ""},
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXY", "a recovery code is 32 characters; this one has 31", ""},
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZZ", "a recovery code is 32 characters; this one has 33", ""},
      {"U123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ", "recovery code",
       "'U' is not a valid recovery code character"},
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYu", "recovery code",
       "'u' is not a valid recovery code character"},
      {"\xC3\xA9"
       "123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ",
       "recovery code", "'\xC3\xA9' is not a valid recovery code character"},
  };
  for (const auto& c : cases) {
    auto r = recovery::decode(c.typed);
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(r.error().message(), c.message);
    // Length errors carry everything in the message, so causes are compared just for the rows that
    // name one.
    if (!c.cause.empty()) {
      ASSERT_EQ(r.error().causes().size(), 1u);
      EXPECT_EQ(r.error().causes()[0], c.cause);
    }
  }
}

}  // namespace
}  // namespace qv::credentials
