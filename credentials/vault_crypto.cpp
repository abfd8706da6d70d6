/*
 * Derives 32-byte keys from passwords, random bytes and X25519 exchanges, and uses them to seal
 * and open data with AES-256-GCM. For a sealed box, seal_to_public makes a one-time key pair,
 * passes the exchanged secret and both public keys through hkdf_sha256 and hands the resulting key
 * to seal; open_from_private rebuilds that key from the other private half and calls open. Nonces,
 * salts and new keys are drawn through fill_random, whose source can be replaced per thread. Bad
 * input comes back as a failed Result, while a failing random source or HKDF call stops the
 * process.
 */
#include "credentials/vault_crypto.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "common/text.hpp"

namespace qv::credentials {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Shared by several failure paths in open and open_from_private, so a caller cannot tell from the
// text which step refused the data.
constexpr const char* kDecryptionFailed = "decryption failed (wrong password, or the data was modified)";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Empty means the OpenSSL generator is used. Being thread-local, an override set on one thread
// leaves the draws of other threads random.
thread_local std::function<void(std::span<uint8_t>)> g_random_override;

// The three deleters let unique_ptr release OpenSSL objects on early returns too; the long
// condition chains below rely on that instead of cleaning up by hand.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Only a view: the characters behind `s` must outlive the returned span.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each byte's Base64 value, -1 for a byte outside the alphabet: one look-up per symbol, for vault
// payloads of megabytes.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    // The values must follow the order of kAlphabet, or decoding would not reverse encoding: 'A'
    // is 0, 'a' is 26, '0' is 52, '/' is 63.
    t[static_cast<size_t>('A' + i)] = static_cast<int8_t>(i);
    t[static_cast<size_t>('a' + i)] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<size_t>('0' + i)] = static_cast<int8_t>(52 + i);
  t[static_cast<size_t>('+')] = 62;
  t[static_cast<size_t>('/')] = 63;
  return t;
}();

int base64_value(char c) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise become a negative
  // index.
  return kBase64Values[static_cast<unsigned char>(c)];
}

// X25519 of a private scalar (clamped by OpenSSL as RFC 7748 prescribes) with a peer's public key.
// A low-order peer key gives an all-zero secret, which OpenSSL refuses; so do we.
Result<SecretKey> x25519(const SecretKey& private_key, std::span<const uint8_t, 32> peer_public) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.bytes().data(), 32));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  std::array<uint8_t, 32> shared{};
  size_t len = shared.size();
  // `own` is null when the private key could not be loaded; the context then stays null too, and
  // the check below reports it together with a missing peer.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(own ? EVP_PKEY_CTX_new(own.get(), nullptr) : nullptr);
  if (!ctx || !peer || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0 || len != 32) {
    return fail("X25519 key agreement failed");
  }
  // SecretKey holds its own copy and wipes it when destroyed, so the plain array must be wiped
  // separately.
  SecretKey out(shared);
  wipe(shared);
  return out;
}

// Expects no failure, since any 32 bytes work as an X25519 private key once clamped; hence the
// abort instead of a Result.
std::array<uint8_t, 32> x25519_public(const SecretKey& private_key) {
  std::array<uint8_t, 32> pub{};
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.bytes().data(), 32));
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) <= 0 || len != 32) std::abort();
  return pub;
}

// Turns the raw exchange result into the AES key. Both public keys go into the HKDF info, so the
// key belongs to this one pair, and sender and recipient must pass them in the same order to
// arrive at the same key.
SecretKey box_key(const SecretKey& shared, std::span<const uint8_t, 32> ephemeral,
                  std::span<const uint8_t, 32> recipient) {
  Bytes info = sealed_box_context(ephemeral, recipient);
  Bytes okm = hkdf_sha256(shared.bytes(), {}, info, 32);
  SecretKey key(std::span<const uint8_t, 32>(okm.data(), 32));
  wipe(okm);
  return key;
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this test, a self-move would wipe the very bytes it is meant to keep.
  if (this != &o) {
    // Must come before the move, which may release the old buffer without zeroing it.
    wipe(bytes_);
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

void fill_random(std::span<uint8_t> out) {
  // An override is therefore not called for an empty request.
  if (out.empty()) return;
  if (g_random_override) {
    g_random_override(out);
    return;
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// Draws 32-bit values until one falls below a multiple of `n`, then reduces it. For n = 10 the
// limit is 4294967290, so the six values from there to 4294967295 are drawn again and each digit
// is equally likely. A zero `n` would divide by zero.
uint32_t random_below(uint32_t n) {
  // Reject the top sliver of the 32-bit range that would favour the low residues.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
  while (true) {
    std::array<uint8_t, 4> b{};
    fill_random(b);
    // Big-endian by construction, so an override's bytes give the same number on every platform.
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (v < limit) return v % n;
  }
}

std::string random_uuid() {
  std::array<uint8_t, 16> b{};
  fill_random(b);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

// Keeps the source that was active and puts it back on destruction, so nested overrides must end
// in reverse order and on the thread that created them.
ScopedRandomOverride::ScopedRandomOverride(std::function<void(std::span<uint8_t>)> source)
    : previous_(std::move(g_random_override)) {
  g_random_override = std::move(source);
}

ScopedRandomOverride::~ScopedRandomOverride() {
  g_random_override = std::move(previous_);
}

std::string base64_encode(std::span<const uint8_t> data) {
  // Sized for whole groups and prefilled with '=', so the tail code writes only real symbols and
  // the padding is already there. Four bytes give (4 + 2) / 3 * 4 = 8 characters, the last two
  // left as '='.
  std::string out((data.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail("invalid Base64 length {} (padded Base64 comes in groups of 4)", text.size());
  // Counts at most two '=' at the very end. One anywhere else has no Base64 value and is caught as
  // a bad symbol.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // Names the first symbol of group `i` that is not Base64.
  auto bad_symbol = [&](size_t i) {
    // Has no bound of its own: call it only for a group already found to hold a bad symbol, or the
    // scan would run on past it.
    size_t at = i;
    while (base64_value(text[at]) >= 0) ++at;
    const char c = text[at];
    if (c == '=') return fail("invalid Base64 padding at offset {}", at);
    return fail("invalid Base64 symbol {} at offset {}", static_cast<unsigned>(static_cast<unsigned char>(c)),
                at);
  };
  // Exact size, for example 4 / 4 * 3 - 1 = 2 bytes for "TWE=". Empty text passes the checks above
  // and gives an empty result.
  Bytes out(text.size() / 4 * 3 - pad);
  const size_t groups = text.size() / 4;
  // A padded last group is left out of the loop, which writes three bytes per group and would
  // overrun `out`.
  const size_t full = pad ? groups - 1 : groups;
  uint8_t* o = out.data();
  for (size_t g = 0; g < full; ++g) {
    const size_t i = g * 4;
    const int a = base64_value(text[i]), b = base64_value(text[i + 1]), c = base64_value(text[i + 2]),
              d = base64_value(text[i + 3]);
    // A bad symbol is -1, whose sign bit survives the OR, so one comparison covers four symbols.
    if ((a | b | c | d) < 0) return bad_symbol(i);
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }
  if (pad) {
    const size_t i = full * 4;
    const int a = base64_value(text[i]), b = base64_value(text[i + 1]);
    const int c = pad == 2 ? 0 : base64_value(text[i + 2]);
    if ((a | b | c) < 0) return bad_symbol(i);
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    // Bits below the last real byte must be zero, so that each byte string has just one accepted
    // spelling. "AQ==" gives 0x010000 and decodes to the byte 1; "AR==" gives 0x011000 and is
    // refused at offset 1.
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) {
      return fail("invalid Base64: non-zero bits after the last byte at offset {}", i + 3 - pad);
    }
    o[0] = static_cast<uint8_t>(v >> 16);
    if (pad == 1) o[1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

// Runs extract and expand in one derive call. The same inputs give the same bytes, which is what
// lets keys be derived again instead of stored. With SHA-256 the standard allows at most 255 * 32
// = 8160 bytes of output; more ends in the abort below.
Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                  size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  Bytes out(length);
  static const uint8_t zero_salt[32] = {};
  if (salt.empty()) salt = std::span<const uint8_t>(zero_salt, sizeof zero_salt);
  size_t out_len = length;
  // Gives OpenSSL a real address when `ikm` is empty, as an empty span may hold a null pointer;
  // the length passed is still 0.
  static const uint8_t empty = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.empty() ? &empty : ikm.data(),
                                 static_cast<int>(ikm.size())) <= 0 ||
      (!info.empty() &&
       EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0) ||
      EVP_PKEY_derive(ctx.get(), out.data(), &out_len) <= 0 || out_len != length) {
    std::abort();  // only an impossible length or a broken library gets here
  }
  return out;
}

SecretKey::SecretKey(std::span<const uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Result<SecretKey> SecretKey::from_bytes(std::span<const uint8_t> bytes,
                                        std::string_view wrong_length_message) {
  // Checked first because the fixed-size span below requires exactly kSize bytes.
  if (bytes.size() != kSize) return fail(std::string(wrong_length_message));
  return SecretKey(std::span<const uint8_t, kSize>(bytes.data(), kSize));
}

SecretKey SecretKey::random() {
  std::array<uint8_t, kSize> b{};
  fill_random(b);
  SecretKey k(b);
  wipe(b);
  return k;
}

// Distinct labels give unrelated keys from one parent, so data sealed for one purpose does not
// open under another's key. Changing a label changes the key, and what was sealed under the old
// one no longer opens.
SecretKey SecretKey::derive_subkey(std::string_view label) const {
  Bytes okm = hkdf_sha256(bytes_, {}, as_bytes(label), kSize);
  SecretKey k(std::span<const uint8_t, kSize>(okm.data(), kSize));
  wipe(okm);
  return k;
}

// Applies to new records only: derive uses the costs stored in the record, so changing these
// numbers leaves keys of existing records as they are. The algorithm name must be the one derive
// accepts.
KdfParams KdfParams::recommended() {
  KdfParams p;
  p.algorithm = "argon2id";
  p.m_cost = 65536;
  p.t_cost = 3;
  p.p_cost = 4;
  return p.with_fresh_salt();
}

// A new salt gives a different key for the same password, so whatever was sealed under the old key
// has to be sealed again.
KdfParams KdfParams::with_fresh_salt() const {
  KdfParams p = *this;
  std::array<uint8_t, 16> salt{};
  fill_random(salt);
  p.salt_b64 = base64_encode(salt);
  return p;
}

Result<SecretKey> KdfParams::derive(std::string_view password) const {
  if (algorithm != "argon2id") return fail("unsupported vault KDF algorithm: {}", algorithm);
  auto salt = base64_decode(salt_b64);
  if (!salt) return fail(std::move(salt.error()).context("decode vault KDF salt"));
  auto invalid = [](std::string_view reason) { return fail("invalid argon2 params: {}", reason); };
  // Argon2 needs 8 KiB per lane, so 4 lanes need at least 32. The product is taken in 64 bits
  // because 8 * 536870912 would wrap to 0 in 32 bits and let the check pass.
  if (m_cost < 8 || uint64_t{m_cost} < uint64_t{8} * p_cost) return invalid("memory cost is too small");
  if (t_cost < 1) return invalid("time cost is too small");
  if (p_cost < 1) return invalid("not enough threads");
  // Such a count would also fail the lane limit below; testing it here only selects the shorter
  // message.
  if (p_cost > 16777215) return invalid("too many threads");
  if (m_cost > kMaxKdfMemoryKib)
    return invalid(fmt::format("memory cost is too large (at most {} KiB)", kMaxKdfMemoryKib));
  if (t_cost > kMaxKdfPasses)
    return invalid(fmt::format("time cost is too large (at most {})", kMaxKdfPasses));
  if (p_cost > kMaxKdfLanes) return invalid(fmt::format("too many threads (at most {})", kMaxKdfLanes));
  if (salt->size() < kMinSaltBytes) {
    return fail("argon2: salt is too short ({} bytes; {} to {} are accepted)", salt->size(), kMinSaltBytes,
                kMaxSaltBytes);
  }
  if (salt->size() > kMaxSaltBytes) {
    return fail("argon2: salt is too long ({} bytes; {} to {} are accepted)", salt->size(), kMinSaltBytes,
                kMaxSaltBytes);
  }
  std::array<uint8_t, SecretKey::kSize> out{};
  // Passes come before memory here, the reverse of the order in KdfParams. Both are uint32_t, so a
  // swap would compile and silently give other keys.
  const int rc = argon2id_hash_raw(t_cost, m_cost, p_cost, password.data(), password.size(), salt->data(),
                                   salt->size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    std::string reason = argon2_error_message(rc);
    if (!reason.empty()) reason[0] = ascii_lower(reason[0]);
    return fail("argon2: {}", reason);
  }
  SecretKey key(out);
  wipe(out);
  return key;
}

KeyPair KeyPair::generate() {
  return from_private(SecretKey::random());
}

// Deriving the public half here keeps the pair consistent, which open_from_private depends on.
KeyPair KeyPair::from_private(const SecretKey& private_key) {
  KeyPair pair;
  pair.private_key = private_key;
  pair.public_key = x25519_public(private_key);
  return pair;
}

Result<Sealed> seal(const SecretKey& key, std::span<const uint8_t> plaintext) {
  // The EVP calls take the length as an int, so the second bound is the one that decides; the
  // first is GCM's own order of magnitude.
  if (plaintext.size() > (uint64_t{1} << 36) || plaintext.size() > static_cast<size_t>(INT32_MAX)) {
    return fail("vault encryption failed");
  }
  std::array<uint8_t, kNonceSize> nonce{};
  // Drawn anew for each call: a repeated nonce under the same key would break both the secrecy and
  // the authentication of GCM.
  fill_random(nonce);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  int total = 0;
  static const uint8_t empty = 0;
  // The order counts: choose the cipher, set the nonce length, then load key and nonce, and only
  // then encrypt.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.empty() ? &empty : plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail("vault encryption failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return fail("vault encryption failed");
  total += len;
  // The tag exists only after the final step and goes right behind the ciphertext. A 5-byte
  // plaintext thus gives 21 bytes, or 28 Base64 characters.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + total) != 1) {
    return fail("vault encryption failed");
  }
  return Sealed{base64_encode(nonce), base64_encode(out)};
}

Result<Sealed> seal(const SecretKey& key, std::string_view plaintext) {
  return seal(key, as_bytes(plaintext));
}

// Splits the decoded data into body and trailing tag, decrypts the body and returns it only once
// the tag has matched. Bad Base64 or a wrong nonce length is reported with its own message before
// any decryption.
Result<SecretBytes> open(const SecretKey& key, const Sealed& sealed) {
  auto nonce = base64_decode(sealed.nonce_b64);
  if (!nonce) return fail(std::move(nonce.error()).context("decode nonce"));
  if (nonce->size() != kNonceSize) return fail("vault nonce has wrong length");
  auto data = base64_decode(sealed.ciphertext_b64);
  if (!data) return fail(std::move(data.error()).context("decode ciphertext"));
  if (data->size() < kTagSize) return fail(kDecryptionFailed);
  const size_t body = data->size() - kTagSize;
  SecretBytes plain{Bytes(body)};
  uint8_t* out = plain.mutable_bytes().data();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Stands in as the output address when the body is empty, since an empty vector may have no
  // buffer.
  uint8_t scratch = 0;
  // DecryptUpdate already writes plaintext that is not yet verified. The expected tag must be set
  // before DecryptFinal, which does the comparison, so nothing may use `plain` until the whole
  // chain has succeeded.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), body ? out : &scratch, &len, data->data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, data->data() + body) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), body ? out + len : &scratch, &len) != 1) {
    return fail(kDecryptionFailed);  // `plain` is wiped on the way out
  }
  return plain;
}

Result<SecretKey> unwrap_key(const SecretKey& key, const Sealed& sealed) {
  auto plain = open(key, sealed);
  if (!plain) return fail(std::move(plain.error()));
  // Reached only with authenticated data, so a wrong length here means something other than a key
  // was sealed. The SecretBytes copy is wiped on return.
  return SecretKey::from_bytes(plain->bytes(), "unwrapped key has wrong length");
}

Result<Sealed> wrap_key(const SecretKey& key, const SecretKey& wrapped) {
  return seal(key, wrapped.bytes());
}

Bytes sealed_box_context(std::span<const uint8_t, 32> ephemeral_public,
                         std::span<const uint8_t, 32> recipient_public) {
  // The label's 30 bytes and two keys of 32 make 94. Both keys have a fixed size, so they need no
  // separators.
  Bytes info(kLabelSealedBox.begin(), kLabelSealedBox.end());
  info.insert(info.end(), ephemeral_public.begin(), ephemeral_public.end());
  info.insert(info.end(), recipient_public.begin(), recipient_public.end());
  return info;
}

Result<SealedBox> seal_to_public(std::string_view recipient_public_b64, std::span<const uint8_t> plaintext) {
  auto recipient = base64_decode(recipient_public_b64);
  if (!recipient) return fail(std::move(recipient.error()).context("decode recipient public key"));
  if (recipient->size() != 32) return fail("recipient public key must be 32 bytes");
  std::span<const uint8_t, 32> recipient_key(recipient->data(), 32);
  // A new pair for each box. Its private half is dropped on return, so the sender cannot open the
  // box later. Under a fixed random source the draw order shows in the output: 32 bytes for this
  // key, then 12 for the nonce.
  KeyPair ephemeral = KeyPair::generate();
  auto shared = x25519(ephemeral.private_key, recipient_key);
  if (!shared) return fail(std::move(shared.error()).context("recipient public key is not usable"));
  SecretKey key = box_key(*shared, ephemeral.public_key, recipient_key);
  auto sealed = seal(key, plaintext);
  if (!sealed) return fail(std::move(sealed.error()));
  return SealedBox{ephemeral.public_key_b64(), std::move(sealed->nonce_b64),
                   std::move(sealed->ciphertext_b64)};
}

Result<SecretBytes> open_from_private(const KeyPair& recipient, const SealedBox& box) {
  auto ephemeral = base64_decode(box.ephemeral_public_b64);
  if (!ephemeral) return fail(std::move(ephemeral.error()).context("decode ephemeral public key"));
  if (ephemeral->size() != 32) return fail("ephemeral public key must be 32 bytes");
  std::span<const uint8_t, 32> ephemeral_key(ephemeral->data(), 32);
  auto shared = x25519(recipient.private_key, ephemeral_key);
  // An unusable ephemeral key is reported like any other failed opening, unlike in seal_to_public,
  // where the caller chose the key.
  if (!shared) return fail(kDecryptionFailed);
  // Uses the stored public half, so a pair whose halves do not match yields a different key and
  // fails to open.
  SecretKey key = box_key(*shared, ephemeral_key, recipient.public_key);
  return open(key, Sealed{box.nonce_b64, box.ciphertext_b64});
}

}  // namespace qv::credentials

// Costs and salt are stored with the record because derive needs the same values to reach the same
// key again.
template <>
struct qv::json::RecordFields<qv::credentials::KdfParams> {
  using T = qv::credentials::KdfParams;
  static constexpr std::string_view name = "KdfParams";
  // A record cut short is still refused later: derive rejects a missing algorithm, a cost of 0 and
  // a salt below 16 bytes.
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("algorithm", &T::algorithm), required("m_cost", &T::m_cost), required("t_cost", &T::t_cost),
      required("p_cost", &T::p_cost), required("salt_b64", &T::salt_b64));
};

QV_JSON_RECORD_CODEC(qv::credentials::KdfParams)

template <>
struct qv::json::RecordFields<qv::credentials::Sealed> {
  using T = qv::credentials::Sealed;
  static constexpr std::string_view name = "Sealed";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // The tuple order is the value order in array form, so swapping the two would exchange nonce and
  // ciphertext in such records.
  static constexpr auto fields =
      std::make_tuple(required("nonce_b64", &T::nonce_b64), required("ciphertext_b64", &T::ciphertext_b64));
};

QV_JSON_RECORD_CODEC(qv::credentials::Sealed)

template <>
struct qv::json::RecordFields<qv::credentials::SealedBox> {
  using T = qv::credentials::SealedBox;
  static constexpr std::string_view name = "SealedBox";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // Same names as in Sealed for the last two, which open_from_private copies into a Sealed once
  // the key is rebuilt.
  static constexpr auto fields =
      std::make_tuple(required("ephemeral_public_b64", &T::ephemeral_public_b64),
                      required("nonce_b64", &T::nonce_b64), required("ciphertext_b64", &T::ciphertext_b64));
};

QV_JSON_RECORD_CODEC(qv::credentials::SealedBox)
