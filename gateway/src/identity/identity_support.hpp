#pragma once
// Small pieces the identity stores share: secret hashing (Argon2id, PHC strings) on a blocking pool,
// token hashes, and the text normalisation of usernames and answers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/crypto.hpp"
#include "common/result.hpp"
#include "common/unicode.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway::identity {

// ---- secrets ----

// Argon2id (v19, m=19456 KiB, t=2, p=1, 32-byte output, 16-byte random salt) of `secret`, as the PHC
// string "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". Blocks for tens of milliseconds: call it
// only from a blocking pool. Error: "argon2 hash: <reason>".
Result<std::string> hash_secret(std::string_view secret);

// True when `stored` is a PHC string of Argon2 (id, i or d) whose recorded parameters and salt give
// the recorded output for `secret` (compared in constant time). Anything unparsable is false.
bool verify_secret(std::string_view secret, std::string_view stored);

// A well-formed Argon2id PHC string (the same parameters as `hash_secret`) that no secret matches:
// verified in place of a missing or empty stored hash, so that a request for an unknown user name
// costs the same Argon2 work as one for a real account and its timing does not tell them apart.
std::string_view decoy_secret_hash();

// Hashing off the coroutine threads, on a pool the owner of the store hands in.
class HashingPool {
 public:
  explicit HashingPool(boost::asio::thread_pool& pool) : pool_(pool) {}

  // Each secret hashed in order; the first failure ends the task. A task that throws becomes
  // "password hashing task failed: <reason>".
  boost::asio::awaitable<Result<std::vector<std::string>>> hash_all(std::vector<std::string> secrets);
  boost::asio::awaitable<Result<std::string>> hash(std::string secret);
  boost::asio::awaitable<Result<bool>> verify(std::string secret, std::string stored);
  // The position of the first stored hash that `secret` verifies against, or none.
  boost::asio::awaitable<Result<std::optional<size_t>>> find_match(std::string secret,
                                                                   std::vector<std::string> stored);

 private:
  boost::asio::thread_pool& pool_;
};

// ---- tokens ----

// The stored key of a bearer credential: the SHA-256 of the token, lower-case hex.
inline std::string token_hash(std::string_view token) {
  return sha256_hex(token);
}
// A new bearer credential or request id: two random UUIDs' 32 hex digits each, 64 characters.
std::string new_token();

// Base64url without padding, and its reverse (accepts input with or without '=' padding; none on
// invalid characters).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// ---- text ----

// `text` with its first character in upper case (Unicode simple case mapping), the rest unchanged.
std::string upper_first(std::string_view text);
// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view text);
// Number of Unicode characters (an invalid byte counts as one).
size_t char_count(std::string_view text);
// The first `max_chars` Unicode characters of `text`.
std::string_view char_prefix(std::string_view text, size_t max_chars);
// True for Unicode letters and digits.
bool is_alnum(char32_t c);
// Decoded characters of `text` (an invalid byte becomes U+FFFD).
std::u32string decode_utf8(std::string_view text);

// Trimmed and lower-cased: the form usernames are stored and looked up in.
std::string normalise_username(std::string_view name);

}  // namespace qv::gateway::identity
