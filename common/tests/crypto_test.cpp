/*
 * Checks the hashing, hex and comparison helpers against known digests and small tables of cases.
 * The inputs include embedded NUL bytes, since lengths must come from the string view and not from
 * a terminator. One case hashes on eight threads at once, to show that digest state is not mixed
 * between them.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(Crypto, Sha256HexOfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both calls must hash three bytes; stopping at the NUL would give the digest of "a", which the
  // next line rules out.
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

TEST(Crypto, HmacSha256HexOfKnownTexts) {
  // RFC 4231 test case 2, and the widely quoted "quick brown fox" digest.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Crypto, Sha256OnManyThreadsAtOnceAgrees) {
  // Each thread keeps its own digest context; one thread's hashing must never show in another's.
  const std::string want = sha256_hex("abc");
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed; they are read after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        (void)sha256_hex(std::string(static_cast<size_t>(i % 300), 'x'));
        // Inputs of changing length come in between, so state left over from the previous digest
        // would spoil this one.
        if (sha256_hex("abc") != want) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(Crypto, HexIsLowerCaseTwoDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa0ff");
  // 0xAB is negative where char is signed; it must still give two digits, without sign extension.
  EXPECT_EQ(hex_lower(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Crypto, ConstantTimeEqual) {
  // Covers a difference in the last byte, in length, and after a NUL, where a C string comparison
  // would see equal texts.
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "token ", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace qv
