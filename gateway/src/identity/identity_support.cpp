/*
 * Hashes and checks secrets with Argon2, makes bearer tokens, and converts text between bytes,
 * base64url and Unicode characters. The free hashing functions block the thread they run on, so
 * the pool methods wrap them in closures that own their inputs and pass these to one helper, which
 * runs them on the borrowed thread pool and turns exceptions into error results. The text
 * functions work on decoded characters, so counts and cuts do not split a multi-byte character.
 */
#include "gateway/src/identity/identity_support.hpp"

#include <argon2.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <exception>

#include <boost/asio/thread_pool.hpp>

#include "common/ids.hpp"
#include "common/run_blocking.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::identity {
namespace {

namespace asio = boost::asio;

// The cost settings are written into the hash string, and `verify_secret` reads them back from
// there, so raising them leaves older hashes verifiable. `decoy_secret_hash` spells out the same
// numbers and must change with them, or its check would cost a different amount of work.
constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryCostKib = 19456;
constexpr uint32_t kParallelism = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

template <class T, class F>
asio::awaitable<Result<T>> on_pool(asio::thread_pool& pool, F work) {
  return run_blocking(pool, [work = std::move(work)]() -> Result<T> {
    try {
      return work();
    } catch (const std::exception& e) {
      return fail("password hashing task failed: {}", e.what());
    }
  });
}

}  // namespace

// ---- secrets ----

Result<std::string> hash_secret(std::string_view secret) {
  uint8_t salt[kSaltBytes];
  // RAND_bytes reports success only as 1; going on after a failure would hash with an
  // uninitialised salt.
  if (RAND_bytes(salt, sizeof salt) != 1) return fail("argon2 hash: the random source failed");
  const size_t encoded_len =
      argon2_encodedlen(kTimeCost, kMemoryCostKib, kParallelism, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(encoded_len, '\0');
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryCostKib, kParallelism, secret.data(), secret.size(), salt,
                                 sizeof salt, kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail("argon2 hash: {}", argon2_error_message(rc));
  // The encoded length includes room for the terminating zero byte, which must not become part of
  // the stored string.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

bool verify_secret(std::string_view secret, std::string_view stored) {
  argon2_type type;
  // The closing `$` keeps "$argon2i$" from matching an "$argon2id$" string. An empty or unknown
  // value returns false without Argon2 work.
  if (stored.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (stored.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (stored.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  std::string encoded(stored);  // the library wants a terminated string
  // libargon2 decodes the PHC string, recomputes with its parameters and compares in constant time.
  return argon2_verify(encoded.c_str(), secret.data(), secret.size(), type) == ARGON2_OK;
}

std::string_view decoy_secret_hash() {
  return "$argon2id$v=19$m=19456,t=2,p=1$cXZkZWNveXNhbHQwMDAwMA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
}

// The whole list is one pool task, hashed one after another. Result i belongs to secret i, and a
// failure drops the hashes already made.
asio::awaitable<Result<std::vector<std::string>>> HashingPool::hash_all(std::vector<std::string> secrets) {
  auto work = [secrets = std::move(secrets)]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(secrets.size());
    for (const auto& s : secrets) {
      auto h = hash_secret(s);
      if (!h) return fail(std::move(h.error()));
      out.push_back(std::move(*h));
    }
    return out;
  };
  co_return co_await on_pool<std::vector<std::string>>(pool_, std::move(work));
}

asio::awaitable<Result<std::string>> HashingPool::hash(std::string secret) {
  auto work = [secret = std::move(secret)]() { return hash_secret(secret); };
  co_return co_await on_pool<std::string>(pool_, std::move(work));
}

asio::awaitable<Result<bool>> HashingPool::verify(std::string secret, std::string stored) {
  auto work = [secret = std::move(secret), stored = std::move(stored)]() -> Result<bool> {
    return verify_secret(secret, stored);
  };
  co_return co_await on_pool<bool>(pool_, std::move(work));
}

// Runs up to one full Argon2 check per stored hash and stops at the first match. No match is a
// successful, empty optional; an error means that the task threw.
asio::awaitable<Result<std::optional<size_t>>> HashingPool::find_match(std::string secret,
                                                                       std::vector<std::string> stored) {
  auto work = [secret = std::move(secret), stored = std::move(stored)]() -> Result<std::optional<size_t>> {
    for (size_t i = 0; i < stored.size(); ++i) {
      if (verify_secret(secret, stored[i])) return std::optional<size_t>(i);
    }
    return std::optional<size_t>();
  };
  co_return co_await on_pool<std::optional<size_t>>(pool_, std::move(work));
}

// ---- tokens ----

std::string new_token() {
  return new_uuid_simple() + new_uuid_simple();
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3F];
  }
  // One byte left gives two digits, two bytes give three, with the missing low bits zero. For the
  // byte 0x4D the digits are 19 and 16, "TQ".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single digit left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Old bits may shift out of the top of `acc`, as at most the low 12 are still needed. "TQ"
    // gives 19 * 64 + 16 = 1232, and 1232 >> 4 is 0x4D again.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// ---- text ----

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (const auto& ch : qv::utf8_chars(text)) {
    out += (ch.length == 1 && ch.code >= 0x80) ? char32_t{0xFFFD} : ch.code;
  }
  return out;
}

std::string upper_first(std::string_view text) {
  auto chars = qv::utf8_chars(text);
  if (chars.empty()) return {};
  std::string out;
  const auto& first = chars.front();
  // An invalid byte is copied as it is, since encoding its value as UTF-8 would turn it into two
  // bytes.
  if (first.length == 1 && first.code >= 0x80) {
    out += text[0];
  } else {
    append_utf8(out, unicode_simple_upper(first.code));
  }
  out.append(text.substr(first.length));
  return out;
}

std::string_view trim(std::string_view text) {
  return qv::trim_unicode(text);
}

size_t char_count(std::string_view text) {
  return qv::utf8_chars(text).size();
}

// The result is a view into `text` and must not outlive it. For "añb" and 2 the cut falls at byte
// offset 3, giving "añ".
std::string_view char_prefix(std::string_view text, size_t max_chars) {
  auto chars = qv::utf8_chars(text);
  if (chars.size() <= max_chars) return text;
  return text.substr(0, chars[max_chars].offset);
}

bool is_alnum(char32_t c) {
  return is_unicode_alnum(c);
}

std::string normalise_username(std::string_view name) {
  return unicode_lower(trim(name));
}

}  // namespace qv::gateway::identity
